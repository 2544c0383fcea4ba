// Combine group: the facts of the files the screen chose, the start of a
// render, and the screen's media operations (level strips, best moments,
// cover frames, saved covers, which spend the key-art drawing they were made
// from, episode cuts). The sizes a command accepts are checked before any
// work; everything else lives in core/combine and core/publish/key_art.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/combine/episodes.hpp"
#include "core/combine/frames.hpp"
#include "core/combine/levels.hpp"
#include "core/combine/moments.hpp"
#include "core/combine/start.hpp"
#include "core/publish/key_art.hpp"

namespace varnelle::commands {

void register_combine(Dispatcher& d) {
  d.add("combine_inputs", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto paths = args.get<combine::InputPaths>("paths");
    return json::Ordered(blocking([&] { return combine::inputs(paths); }));
  });

  d.add("start_combine", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto settings = args.get<combine::Settings>("settings");
    return json::Ordered(blocking([&] { return combine::start(app, settings); }));
  });

  d.add("combine_levels", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<std::filesystem::path>("path");
    return json::Ordered(blocking([&] { return combine::levels(path); }));
  });

  d.add("combine_moments", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto video = args.get<std::filesystem::path>("video");
    return json::Ordered(blocking([&] { return combine::moments(video, 12); }));
  });

  d.add("combine_frame", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto video = args.get<std::filesystem::path>("video");
    const auto at_ms = args.get<std::uint64_t>("atMs");
    const auto width = args.get<std::uint32_t>("width");
    const auto height = args.get<std::uint32_t>("height");
    const bool enhance = args.optional<bool>("enhance").value_or(false);
    const double place = args.optional<double>("place").value_or(0.5);
    if (width < 16 || width > 4096 || height < 16 || height > 4096)
      throw Error::message("That picture size is not supported.");
    const std::string jpeg = blocking([&] { return combine::frame(video, at_ms, width, height, enhance, place); });
    return Bytes(jpeg.begin(), jpeg.end());
  });

  d.add("combine_save_cover", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::filesystem::path>("dir");
    const auto name = args.get<std::string>("name");
    const auto jpeg = args.get<std::vector<std::uint8_t>>("jpeg");
    // The key-art drawing this cover was made from, once it is saved: asking again draws anew.
    const auto drawn = args.optional<key_art::DrawRequest>("drawn");
    return json::Ordered(json::path_text(blocking([&] {
      auto saved =
          combine::save_cover(dir, name, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
      if (drawn) key_art::spend(app, *drawn);
      return saved;
    })));
  });

  d.add("combine_episodes", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto video = args.get<std::filesystem::path>("video");
    const auto every_s = args.get<std::uint32_t>("everyS");
    const auto title = args.get<std::string>("title");
    if (every_s < 60 || every_s > 21600) throw Error::message("An episode is between 1 minute and 6 hours long.");
    return json::Ordered(blocking([&] {
      const auto folder = video.parent_path();
      if (folder.empty() || video == video.root_path()) throw Error::message("That film is not in a folder.");
      json::Ordered paths = json::Ordered::array();
      for (const auto& path : combine::episodes(video, every_s, folder / "episodes", title))
        paths.push_back(json::path_text(path));
      return paths;
    }));
  });
}

}  // namespace varnelle::commands
