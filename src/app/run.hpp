// The app's start: builds the shell and runs its event loop.
#pragma once
#include <functional>

#include "commands/dispatcher.hpp"

namespace varnelle::app {

// Registers the plug-ins, the managed state, the setup hook and the command
// dispatcher, builds the window from the application context and runs the
// event loop until the user quits. When the shell cannot start it prints
// "error while running Varnelle: {}" and returns a failure status. When the
// quit's wait ends with a call still under way (Running::close), the
// process ends there and then.
// `more_commands` lets a test program add commands of its own to the table.
int run(const std::function<void(commands::Dispatcher&)>& more_commands = nullptr);

}  // namespace varnelle::app
