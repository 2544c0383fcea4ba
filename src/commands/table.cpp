// The command table: each group adds its commands.
#include "commands/dispatcher.hpp"

namespace varnelle::commands {

void register_settings(Dispatcher& d);
void register_keys(Dispatcher& d);

void register_all(Dispatcher& d) {
  register_settings(d);
  register_keys(d);
}

}  // namespace varnelle::commands
