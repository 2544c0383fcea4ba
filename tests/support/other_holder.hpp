// Test support: another process that holds a lock file, as another studio's
// running job or full dub holds its own (flock(1) with the same kind of
// lock, in a process group of its own). Killed, it leaves the file behind
// without its lock, as a studio ended with kill -9 leaves its holds.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"

namespace varnelle::testing {

class OtherHolder {
 public:
  // Returns once the other process holds `file` (made, with its folders, when missing).
  explicit OtherHolder(const std::filesystem::path& file)
      : child_(start(file)) {
    EXPECT_EQ(child_.read_line(), "held") << file;
  }
  // SIGKILL, as kill -9 does.
  void kill() { child_.kill(); }

 private:
  static process::Child start(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    // Only flock(1) itself holds the lock (--close), so the lock is gone
    // once kill() has reaped it.
    return process::Child::start(
        {"/usr/bin/flock", {"--nonblock", "--close", file.string(), "/bin/sh", "-c", "echo held; exec cat"}, {}, {}});
  }
  process::Child child_;
};

}  // namespace varnelle::testing
