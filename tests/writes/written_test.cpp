// The copy of a studio's folders that the write search takes as a crash
// state: what a kill at one moment leaves, though other threads write on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "writes/written.hpp"

namespace varnelle::testing::writes {
namespace fs = std::filesystem;

// A thread writes one count into 50 files, one after the other, over and
// over, as fast as it can, each with a plain write over the last and no
// flush. Any moment finds the files of this round at its count and those
// after them at the count before; a copy made while the thread went on from
// file to file would find a file at a newer count than one the thread wrote
// before it.
TEST(WriteSnapshot, CopiesTheFoldersAsOneMomentLeavesThemThoughAnotherThreadWritesOn) {
  const fs::path folder = temp_dir("writing");
  constexpr int kFiles = 50;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::vector<int> files;
  for (int f = 0; f < kFiles; ++f)
    files.push_back(::open((folder / std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::thread writer([&] {
    char count[21];
    for (long n = 1; !stop; ++n, ++rounds)
      for (int fd : files) {
        std::snprintf(count, sizeof count, "%019ld\n", n);
        if (::pwrite(fd, count, 20, 0) != 20) return;
      }
  });
  while (rounds < 2) std::this_thread::yield();
  for (int i = 0; i < 10; ++i) {
    const fs::path copy = temp_dir("copy") / std::to_string(i);
    copy_still({{folder, copy}});
    std::vector<long> counts;
    for (int f = 0; f < kFiles; ++f) counts.push_back(std::atol(read_text(copy / std::to_string(f)).c_str()));
    // The counts fall from file to file, by one at most.
    const auto wrong = std::adjacent_find(counts.begin(), counts.end(),
                                          [](long a, long b) { return a < b || a > b + 1; });
    EXPECT_TRUE(wrong == counts.end() && counts.front() <= counts.back() + 1)
        << "copy " << i << " holds the counts " << ::testing::PrintToString(counts);
  }
  stop = true;
  writer.join();
  for (int fd : files) ::close(fd);
}

}  // namespace varnelle::testing::writes
