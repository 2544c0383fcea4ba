// The app's start: builds the shell and runs its event loop.
#pragma once

namespace varnelle::app {

// Registers the plug-ins, the managed state, the setup hook and the command
// dispatcher, builds the window from the application context and runs the
// event loop until the user quits. When the shell cannot start it prints
// "error while running Varnelle: {}" and returns a failure status.
int run();

}  // namespace varnelle::app
