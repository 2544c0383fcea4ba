// Helper-program commands: where ffmpeg, ffprobe and yt-dlp are, and
// installing or updating one with Homebrew.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::commands {

void register_tools(Dispatcher& d) {
  d.add("tool_statuses", Runs::Async, [](App&, const Args&) -> Reply {
    json::Ordered reply = blocking([] { return ffmpeg::tool_statuses(); });
    return reply;
  });

  d.add("install_tool", Runs::Async, [](App&, const Args& args) -> Reply {
    auto name = args.get<std::string>("name");
    json::Ordered reply = blocking([&] { return ffmpeg::install_tool(name); });
    return reply;
  });

  d.add("update_tool", Runs::Async, [](App&, const Args& args) -> Reply {
    auto name = args.get<std::string>("name");
    json::Ordered reply = blocking([&] { return ffmpeg::update_tool(name); });
    return reply;
  });
}

}  // namespace varnelle::commands
