// Download group: the yt-dlp status, the link probe, starting the downloads
// of a request and clearing finished ones. The rules live in core/download.
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/download/info.hpp"
#include "core/download/start.hpp"
#include "core/media/helpers.hpp"

namespace varnelle::commands {

void register_download(Dispatcher& d) {
  d.add("download_tool", Runs::Async, [](App&, const Args&) -> Reply {
    return json::Ordered(blocking([] { return ffmpeg::tool_status("yt-dlp"); }));
  });

  d.add("download_info", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto url = args.get<std::string>("url");
    const auto playlist = args.get<bool>("playlist");
    return json::Ordered(blocking([&] { return download::ytdlp::read_info(utf8::trim(url), playlist); }));
  });

  d.add("download_start", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto req = args.get<download::StartDownload>("req");
    return json::Ordered(blocking([&] { return download::start(app, req); }));
  });

  d.add("download_clear", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto pairs = args.get<std::vector<download::ClearPair>>("jobs");
    blocking([&] { download::clear(pairs); });
    return {};
  });
}

}  // namespace varnelle::commands
