// Combine group: the facts of the files the screen chose, and the start of
// a render. The start's rules live in core/combine/start.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/combine/start.hpp"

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
}

}  // namespace varnelle::commands
