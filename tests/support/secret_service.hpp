// Test support for the real Secret Service: whether a session bus is there,
// and a service name of the test's own, so tests running side by side in one
// keyring never see each other's items.
#pragma once
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace varnelle::testing {

inline bool has_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

inline std::string own_service() {
  static int counter = 0;
  return "com.varnelle.app.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace varnelle::testing

#define SKIP_WITHOUT_SECRET_SERVICE()                                                   \
  if (!::varnelle::testing::has_session_bus())                                         \
  GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset); run the " \
                  "tests through scripts/with-keyring"
