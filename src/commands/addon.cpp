// Offline add-on commands: its status, its install and its update.
#include "commands/dispatcher.hpp"
#include "commands/helpers.hpp"
#include "core/addons/addons.hpp"

namespace varnelle::commands {

void register_addon(Dispatcher& d) {
  // Runs on the dispatching thread, so the answer goes out before dispatch() returns, and without
  // blocking(), so an exception reaches run_body() unchanged. Install and update go to a worker
  // instead and leave that thread free.
  d.add("addon_status", Runs::Sync, [](App&, const Args&) -> Reply {
    json::Ordered reply = addons::status();
    return reply;
  });

  d.add("addon_install", Runs::Async, [](App&, const Args&) -> Reply {
    json::Ordered reply = blocking([] { return addons::install(); });
    return reply;
  });

  d.add("addon_update", Runs::Async, [](App&, const Args&) -> Reply {
    json::Ordered reply = blocking([] { return addons::update(); });
    return reply;
  });
}

}  // namespace varnelle::commands
