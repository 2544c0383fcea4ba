#include "app/run.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "app/setup.hpp"
#include "app/studio_hold.hpp"
#include "commands/dispatcher.hpp"
#include "core/chain/chains.hpp"
#include "core/closing.hpp"
#include "core/jobs/running.hpp"
#include "shell/app_shell.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"

namespace varnelle::app {

namespace {

// A restarted studio waits out its predecessor's quit, whose wait is bounded.
constexpr auto kRestartWait = std::chrono::duration_cast<std::chrono::milliseconds>(jobs::kQuitBound) +
                              std::chrono::seconds(30);

// Whether this studio was started by a restart; the mark is not passed on
// to the programs it starts.
bool restarted() {
  const char* mark = std::getenv(shell::kRestartVariable);
  const bool yes = mark && *mark;
  ::unsetenv(shell::kRestartVariable);
  return yes;
}

}  // namespace

int run(const std::function<void(commands::Dispatcher&)>& more_commands) {
  try {
    const shell::AppContext context = shell::app_context();
    // Held before anything touches the library, until the process ends.
    auto hold = StudioHold::take(restarted() ? kRestartWait : std::chrono::milliseconds(0));
    if (const std::string* words = std::get_if<std::string>(&hold)) {
      fmt::print(stderr, "{}\n", *words);
      shell::show_message(context.product_name, *words);
      return 1;
    }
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
    builder.held([] { return closing::write_held(); });
    builder.quitting([&hold] { std::get<StudioHold>(hold).closing(); });
    commands::Dispatcher dispatcher;
    commands::register_all(dispatcher);
    if (more_commands) more_commands(dispatcher);
    builder.commands(dispatcher);
    const bool calls_ended = builder.run(context);
    // What the jobs kept as they paused at the quit is written if it can be; the rest goes with the process.
    for (const closing::Held& lost : closing::write_held())
      fmt::print(stderr, "held only in memory, lost at the quit: {}\n", lost.words);
    if (!calls_ended) {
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
