// Translation group: the Translate screen's view and a job's live view, the
// quote, the start and the suggestions for one cue, and the editor's changes.
// The rules live in core/translate/ (start, editor, alternatives).
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/translate/alternatives.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/start.hpp"

namespace varnelle::commands {
namespace fs = std::filesystem;
using translate::Plan;

// The bodies come in two kinds. Those that answer with data wrap the result of blocking() in JSON;
// the four that change files (save, keep, clear proposals, save glossary) answer with an empty
// Reply, so a failure reaches the caller as an exception and not as a value.
void register_translate(Dispatcher& d) {
  d.add("translate_open", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const Settings settings = varnelle::settings(app);
    return json::Ordered(blocking([&] { return translate::view(settings, dir); }));
  });

  d.add("translate_quote", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto plan = args.get<Plan>("plan");
    const Settings settings = varnelle::settings(app);
    // resolve() runs inside the blocking work too, and its result is what quote() prices along
    // with the plan.
    return json::Ordered(blocking([&] { return translate::quote(settings, plan, translate::resolve(settings, plan)); }));
  });

  d.add("start_translate", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto plan = args.get<Plan>("plan");
    const Settings settings = varnelle::settings(app);
    return json::Ordered(blocking([&] { return translate::start(app, settings, plan); }));
  });

  d.add("translate_alternatives", Runs::Async, [](App& app, const Args& args) -> Reply {
    auto plan = args.get<Plan>("plan");
    const auto n = args.get<std::uint32_t>("n");
    const Settings settings = varnelle::settings(app);
    // Whatever kind and cue list the caller's plan carried are replaced: with n = 12 the plan
    // covers cue 12 alone. This comes before check_start(), so the check judges the request that
    // will really run.
    plan.kind = translate::Kind::Alternatives;
    plan.only = std::vector<std::uint32_t>{n};
    return json::Ordered(blocking([&] {
      // check_start() runs first, as its result is an argument, and a throw there means no
      // suggestions are asked for. The settings used are the ones it returns, not those loaded
      // above. The stop token goes along so that the request can be ended early.
      return translate::alternatives(translate::check_start(settings, app.keys, plan).settings, n,
                                     engines::kAnswerLimits, args.stop());
    }));
  });

  d.add("translate_progress", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto id = args.get<std::string>("id");
    // Needs no settings or handle: the folder and the job's id are enough to find the progress.
    return json::Ordered(blocking([&] { return translate::progress(dir, id); }));
  });

  d.add("translate_save", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    const auto edits = args.get<std::vector<translate::Edit>>("edits");
    blocking([&] { translate::save(path, edits); });
    return {};
  });

  d.add("translate_keep", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    blocking([&] { translate::keep(path); });
    return {};
  });

  d.add("translate_clear_proposals", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto path = args.get<fs::path>("path");
    blocking([&] { translate::clear_proposals(path); });
    return {};
  });

  d.add("translate_save_glossary", Runs::Async, [](App&, const Args& args) -> Reply {
    const auto dir = args.get<fs::path>("dir");
    const auto glossary = args.get<translate::Glossary>("glossary");
    // The file name is fixed here, so the caller names just the folder: "films/a" is saved as
    // "films/a/glossary.json".
    blocking([&] { translate::save_glossary(dir / "glossary.json", glossary); });
    return {};
  });
}

}  // namespace varnelle::commands
