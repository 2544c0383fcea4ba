// Voice group: the Voice screen's view, saving its draft and texts, keeping
// a track, pricing and starting a voicing, guessing speakers' sex, and VoxCPM2
// on this computer. The rules live in core/voice/start.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/engines/voice/voxcpm_local.hpp"
#include "core/voice/sex.hpp"
#include "core/voice/start.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;

namespace {

// Turns "no view" into the same empty Reply that a command without a result gives, so the page
// must be ready for an answer without data from voice_open and voice_save.
Reply optional_view(const std::optional<voice::View>& view) { return view ? Reply(json::Ordered(*view)) : Reply(); }

}  // namespace

void register_voice(Dispatcher& d) {
  d.add("voice_open", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    return optional_view(blocking([&] { return voice::open_view(app, dir); }));
  });

  d.add("voice_save", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto draft = args.get<voice::Draft>("draft");
    const auto texts = args.get<voice::Texts>("texts");
    // Draft and texts are saved in one call, and the view that comes back replaces the page's own,
    // so no second voice_open is needed after a save.
    return optional_view(blocking([&] { return voice::save_view(app, dir, draft, texts); }));
  });

  d.add("voice_keep", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    blocking([&] { voice::keep_track(dir); });
    return {};
  });

  d.add("voice_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto draft = args.get<voice::Draft>("draft");
    // Takes the draft from the caller and not from disk, so a quote can be asked for a draft that
    // has not been saved.
    return json::Ordered(blocking([&] { return voice::quote_run(app, dir, draft); }));
  });

  d.add("start_voice", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto req = args.get<voice::StartVoice>("req");
    return json::Ordered(blocking([&] { return voice::start(app, req); }));
  });

  d.add("voice_guess_sex", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto with = args.optional<std::string>("with");
    // The argument names are part of the contract with the page: this one is written
    // "confirmedUsd", and another spelling would not be found. Both it and `with` may be left out,
    // and guess_sex() receives them as empty optionals.
    const auto confirmed = args.optional<double>("confirmedUsd");
    return json::Ordered(blocking([&] { return voice::sex::guess_sex(app, dir, with, confirmed); }));
  });

  d.add("voice_sex_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    // The estimate has its own JSON writer, so it does not go through json::Ordered's conversion
    // as the other answers here do.
    return cost::estimate_json(blocking([&] { return voice::sex::sex_quote(app, dir); }));
  });

  // The one Sync command of this group: status() is called directly in the body, without
  // blocking(). Slow work added to status() would therefore hold up the caller, whereas install
  // and update below go through blocking().
  d.add("voxcpm_local_status", Runs::Sync, [](App&, const Args&) -> Reply {
    return json::Ordered(voxcpm_local::status());
  });

  d.add("voxcpm_local_install", Runs::Async, [](App&, const Args&) -> Reply {
    return json::Ordered(blocking([] { return voxcpm_local::install(); }));
  });

  d.add("voxcpm_local_update", Runs::Async, [](App&, const Args&) -> Reply {
    return json::Ordered(blocking([] { return voxcpm_local::update(); }));
  });
}

}  // namespace varnelle::commands
