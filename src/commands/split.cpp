// Split group: the chosen video's facts and proposed folder, the start of a
// split, and a finished split's chunk list. The rules live in core/split.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/media/probe.hpp"
#include "core/split/split.hpp"

namespace varnelle::commands {

void register_split(Dispatcher& d) {
  d.add("split_source", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto video = args.get<std::filesystem::path>("video");
    return blocking([&] {
      json::Ordered source = json::Ordered::object();
      source["facts"] = json::Ordered(ffmpeg::probe(video));
      source["default_out"] = json::path_text(split::default_out(video));
      return source;
    });
  });

  d.add("start_split", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto settings = args.get<split::Settings>("settings");
    return json::Ordered(blocking([&] { return split::start(app, settings); }));
  });

  d.add("split_result", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto manifest = args.get<std::filesystem::path>("manifest");
    return json::Ordered(blocking([&] { return split::open(manifest); }));
  });
}

}  // namespace varnelle::commands
