#include "app/run.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "core/chain/chains.hpp"
#include "core/jobs/running.hpp"
#include "shell/app_shell.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"

namespace varnelle::app {

int run(const std::function<void(commands::Dispatcher&)>& more_commands) {
  try {
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin)
        .plugin(shell::opener_plugin)
        .plugin(shell::notification_plugin)
        .plugin(shell::process_plugin)
        .plugin(shell::updater_plugin);
    // The chains outlive the registry: a full dub's task, which the registry
    // joins, leaves Chains as its last act.
    chain::Chains chains;
    jobs::Running running;
    builder.state(running, chains);
    builder.setup(setup_hook);
    commands::Dispatcher dispatcher;
    commands::register_all(dispatcher);
    if (more_commands) more_commands(dispatcher);
    builder.commands(dispatcher);
    if (!builder.run(shell::app_context())) {
      // A call's thread still uses what lives for the whole process: end
      // before anything is destroyed. Its job stays paused for the next start.
      fmt::print(stderr, "quit with a call to a site still under way; its job stays paused\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "error while running Varnelle: {}\n", e.what());
    return 1;
  }
}

}  // namespace varnelle::app
