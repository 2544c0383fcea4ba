// The app's start: builds the shell and runs its event loop.
#pragma once
#include <functional>

#include "commands/dispatcher.hpp"

namespace varnelle::app {

// Holds the library for this process first (studio_hold.hpp): when another
// studio holds it, prints what that one said, shows it in a message dialog
// when there is a display, and returns a failure status. Then registers the
// plug-ins, the managed state, the setup hook and the command dispatcher,
// builds the window from the application context and runs the event loop
// until the user quits. When the shell cannot start it prints
// "error while running Varnelle: {}" and returns a failure status. When the
// quit's wait ends with a call still under way (Running::close), the
// process ends there and then.
// `more_commands` lets a test program add commands of its own to the table.
int run(const std::function<void(commands::Dispatcher&)>& more_commands = nullptr);

}  // namespace varnelle::app
