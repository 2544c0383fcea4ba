#include <gtest/gtest.h>
#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "core/library/film_files.hpp"
#include "support/disk_calls.hpp"
#include "support/error_text.hpp"
#include "support/file_limit.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> copies(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir / ".work" / "history")) return names;
  for (const auto& e : fs::directory_iterator(dir / ".work" / "history")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeepOld, AtMostOneCopyAnHour) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.en.srt";
  std::uint64_t clock = 1'700'000'000;
  const auto at = [&] { return clock; };

  keep_old(dir / "missing.srt", at);
  EXPECT_FALSE(fs::exists(dir / ".work"));  // nothing to keep, nothing made

  write_atomic(srt, "one");
  keep_old(srt, at);
  write_atomic(srt, "two");
  clock += 3599;
  keep_old(srt, at);
  EXPECT_EQ(copies(dir), std::vector<std::string>{"film.en.srt.1700000000"});
  EXPECT_EQ(read_bytes(dir / ".work/history/film.en.srt.1700000000"), "one");

  clock += 1;
  keep_old(srt, at);
  EXPECT_EQ(copies(dir), (std::vector<std::string>{"film.en.srt.1700000000", "film.en.srt.1700003600"}));
  EXPECT_EQ(read_bytes(dir / ".work/history/film.en.srt.1700003600"), "two");
}

TEST(KeepOld, OnlyItsOwnCopiesCount) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.en.srt";
  write_atomic(srt, "text");
  fs::create_directories(dir / ".work/history");
  // Names that are not copies of this file: another file's, no number, a
  // lone plus, an overflowing number; and a copy dated in the future.
  for (const char* name : {"film.en.srt.zh.1700000000", "film.km.srt.1700000000", "film.en.srt.", "film.en.srt.+",
                           "film.en.srt.99999999999999999999", "film.en.srt.12x"})
    write_atomic(dir / ".work/history" / name, "x");
  keep_old(srt, [] { return std::uint64_t{1'700'000'000}; });
  EXPECT_TRUE(fs::exists(dir / ".work/history/film.en.srt.1700000000"));

  write_atomic(dir / ".work/history/film.en.srt.+1800000000", "future");
  keep_old(srt, [] { return std::uint64_t{1'700'100'000}; });
  EXPECT_FALSE(fs::exists(dir / ".work/history/film.en.srt.1700100000"));
}

TEST(KeepOld, FailsWhenTheHistoryCannotBeMade) {
  const auto dir = testing::temp_dir("film");
  write_atomic(dir / "film.en.srt", "text");
  write_atomic(dir / ".work", "a file where the folder belongs");
  EXPECT_THROW(keep_old(dir / "film.en.srt"), Error);
}

// A copy the disk cuts off, or whose flush the disk refuses, fails with the
// system's own reason and leaves nothing that counts as the newest copy, so
// the next save, with space again, makes a whole one.
TEST(KeepOld, ACopyThatFailsCountsForNothing) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.km.srt";
  const std::string whole(200'000, 'k');
  write_atomic(srt, whole);
  const auto at = [] { return std::uint64_t{1'700'000'000}; };

  EXPECT_EQ(testing::error_text_within(64 * 1024, [&] { keep_old(srt, at); }), "File too large (os error 27)");
  EXPECT_TRUE(copies(dir).empty());

  {
    testing::DiskCalls disk;
    disk.fail_next(testing::DiskCall::Kind::FlushData, ENOSPC);
    EXPECT_EQ(testing::error_text([&] { keep_old(srt, at); }),
              "No space left on device (os error 28). Free some space on that disk, then try again.");
  }
  EXPECT_TRUE(copies(dir).empty());

  keep_old(srt, at);
  EXPECT_EQ(copies(dir), std::vector<std::string>{"film.km.srt.1700000000"});
  EXPECT_TRUE(read_bytes(dir / ".work/history/film.km.srt.1700000000") == whole) << "a whole copy";
}

// A crash during a copy leaves its scratch, which is no copy; the next copy
// takes it away.
TEST(KeepOld, ACrashedCopysScratchGoes) {
  const auto dir = testing::temp_dir("film");
  const auto srt = dir / "film.km.srt";
  write_atomic(srt, "text");
  fs::create_directories(dir / ".work/history");
  write_atomic(writer_path(dir / ".work/history/film.km.srt.1700000000", "tmp~"), "te");
  keep_old(srt, [] { return std::uint64_t{1'700'000'100}; });
  EXPECT_EQ(copies(dir), std::vector<std::string>{"film.km.srt.1700000100"});
}

}  // namespace
}  // namespace varnelle
