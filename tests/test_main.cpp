// Every test process gets its own HOME and XDG folders, so no test sees the
// developer's settings, library or keys, and tests may run side by side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  varnelle::testing::use_fresh_home();
  int status = RUN_ALL_TESTS();
  if (!std::getenv("VARNELLE_KEEP_TEST_HOME")) {
    std::error_code ec;
    std::filesystem::remove_all(varnelle::testing::home(), ec);
  }
  return status;
}
