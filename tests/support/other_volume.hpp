// Test support: a folder on another file system than the test's own (the
// memory-backed /dev/shm), where a rename from the test's folders fails and
// no hard link reaches; removed with all it holds when the test ends.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_home.hpp"

namespace varnelle::testing {

class OtherVolume {
 public:
  // Made as "/dev/shm/varnelle-<hint>-<test home>"; check made() first.
  explicit OtherVolume(const std::string& hint)
      : dir(std::filesystem::path("/dev/shm") / ("varnelle-" + hint + "-" + home().filename().string())) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    made_ = !ec && std::filesystem::is_directory(dir, ec);
  }
  OtherVolume(const OtherVolume&) = delete;
  OtherVolume& operator=(const OtherVolume&) = delete;
  ~OtherVolume() {
    std::error_code ignored;
    if (made_) std::filesystem::remove_all(dir, ignored);
  }

  // False where there is no /dev/shm: the test skips.
  bool made() const { return made_; }

  const std::filesystem::path dir;

 private:
  bool made_ = false;
};

}  // namespace varnelle::testing
