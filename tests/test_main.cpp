// Every test process gets its own HOME and XDG folders, so no test sees the
// developer's settings, library or keys, and tests may run side by side. A
// process a test starts to stand in for a studio shares its test's HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

namespace varnelle::testing::writes {
// The search of write points (tests/writes), which the ThreadSanitizer build leaves out.
int studio_process(const char* order_file) __attribute__((weak));
}  // namespace varnelle::testing::writes

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const bool fresh = varnelle::testing::use_fresh_home();
  // A site is given a moment, not minutes, to finish what it was asked after
  // its answer was lost (core/publish/client.hpp), here and in the studios
  // the tests start; the tests of that wait set their own.
  ::setenv("VARNELLE_SITE_SETTLE_MS", "200", 0);
  // A studio that the search of write points started on its own folders.
  const char* order = std::getenv("VARNELLE_STUDIO_PROCESS");
  if (order && varnelle::testing::writes::studio_process) return varnelle::testing::writes::studio_process(order);
  int status = RUN_ALL_TESTS();
  if (fresh && !std::getenv("VARNELLE_KEEP_TEST_HOME")) {
    std::error_code ec;
    std::filesystem::remove_all(varnelle::testing::home(), ec);
  }
  return status;
}
