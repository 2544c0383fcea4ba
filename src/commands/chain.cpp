// Chain group: the full dub's one command. Its answer and its task live in
// core/chain; the page follows the full dub through "chain://state".
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/chain/task.hpp"

namespace varnelle::commands {

void register_chain(Dispatcher& d) {
  d.add("chain_run", Runs::Async, [](App& app, const Args& args) -> Reply {
    const auto dir = args.get<std::string>("dir");
    const auto answer = args.optional<chain::Answer>("answer");
    blocking([&] { chain::run(app, dir, answer); });
    return {};
  });
}

}  // namespace varnelle::commands
