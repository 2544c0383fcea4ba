// The shell's plug-ins, in the order the app registers them: the file
// dialog, the opener, notifications, the process (restart) and the updater.
// Each is called on the main thread and answers through its responder.
#pragma once
#include <memory>

#include "shell/app_shell.hpp"

namespace varnelle::shell {

std::unique_ptr<Plugin> dialog_plugin(Host& host);
std::unique_ptr<Plugin> opener_plugin(Host& host);
std::unique_ptr<Plugin> notification_plugin(Host& host);
std::unique_ptr<Plugin> process_plugin(Host& host);
std::unique_ptr<Plugin> updater_plugin(Host& host);

// Addresses the opener hands to the browser: https only.
bool opener_may_open(std::string_view url);

}  // namespace varnelle::shell
