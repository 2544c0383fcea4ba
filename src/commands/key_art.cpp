// Key-art commands of the Combine screen: the price of one picture, Gemini's
// frame choice and the drawing. The rules live in core/publish/key_art.
#include "commands/key_art.hpp"

#include "commands/helpers.hpp"
#include "core/publish/key_art.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;

Reply combine_art_plan(App& app, const Args& args, const std::string& base) {
  key_art::PlanRequest request;
  request.video = args.get<fs::path>("video");
  request.at_ms = args.get<std::vector<std::uint64_t>>("atMs");
  request.title = args.get<std::string>("title");
  request.subs = args.optional<fs::path>("subs");
  request.confirmed_usd = args.optional<double>("confirmedUsd");
  // As the drawing: the screen that asked may stop it until the question is
  // asked; from then on it is paid for, and only the app's close stops it.
  return json::Ordered(blocking([&] { return key_art::plan(app, request, base, args.stop(), args.quit()); }));
}

void register_key_art(Dispatcher& d) {
  d.add("combine_art_quote", Runs::Async, [](App& app, const Args&) -> Reply {
    return cost::estimate_json(key_art::quote(varnelle::settings(app)));
  });

  d.add("combine_art_plan", Runs::Async,
        [](App& app, const Args& args) -> Reply { return combine_art_plan(app, args, gemini::base()); });

  d.add("combine_art", Runs::Async, [](App& app, const Args& args) -> Reply {
    key_art::DrawRequest request;
    request.video = args.get<fs::path>("video");
    request.at_ms = args.get<std::vector<std::uint64_t>>("atMs");
    request.kind = args.get<gemini_art::Kind>("kind");
    request.confirmed_usd = args.optional<double>("confirmedUsd");
    // The screen that asked may stop it until the drawing is asked for; from
    // then on it is paid for, and only the app's close stops it.
    const std::string jpeg = blocking(
        [&] { return key_art::draw(app, request, engines::real_sleeper(), args.stop(), args.quit()); });
    return Bytes(jpeg.begin(), jpeg.end());
  });
}

}  // namespace varnelle::commands
