// Download group: the yt-dlp status, the link probe, starting the downloads
// of a request and clearing finished ones.
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/download/info.hpp"
#include "core/download/start.hpp"
#include "core/download/step.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::commands {

void register_download(Dispatcher& d) {
  download::register_kind();

  d.add("download_tool", Runs::Async, [](App&, const Args&) -> Reply {
    json::Ordered reply = blocking([] { return ffmpeg::tool_status("yt-dlp"); });
    return reply;
  });

  d.add("download_info", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto url = args.get<std::string>("url");
    const auto playlist = args.get<bool>("playlist");
    json::Ordered reply = blocking([&] { return download::ytdlp::read_info(utf8::trim(url), playlist); });
    return reply;
  });

  d.add("download_start", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto req = args.get<download::StartDownload>("req");
    const Settings settings = commands::settings(app);
    json::Ordered reply = json::Ordered::array();
    for (const auto& job : blocking([&] { return download::start(app, settings.library_dir, req); }))
      reply.push_back(json::Ordered(job));
    return reply;
  });

  d.add("download_clear", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto pairs = args.get<std::vector<download::ClearPair>>("jobs");
    blocking([&] { download::clear(pairs); });
    return {};
  });
}

}  // namespace varnelle::commands
