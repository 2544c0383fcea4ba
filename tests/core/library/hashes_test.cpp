/*
 * Checks the digests of hash_bytes and hash_file, and the cache that hash_file keeps in
 * .work/hashes.json inside a film folder. A cache key is name, size and modification time in
 * nanoseconds, joined by '|'. The tests therefore set times by hand after each write and then
 * compare the whole parsed cache, which also shows that outdated entries are gone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/library/hashes.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::manifest::hashes_test {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Sets a file's modification time to the nanosecond.
void set_mtime(const fs::path& p, long sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

nlohmann::json cache_of(const fs::path& film) { return nlohmann::json::parse(read_text(film / ".work/hashes.json")); }

// The presence of film.json is what makes hash_file cache here; its content can be an empty
// object.
fs::path film_folder() {
  auto dir = testing::temp_dir("film");
  write_text(dir / "film.json", "{}");
  return dir;
}

}  // namespace

TEST(HashFile, DigestsAreLowercaseHexOfTheBytes) {
  auto dir = testing::temp_dir();
  write_text(dir / "empty", "");
  write_text(dir / "abc", "abc");
  // 3 * 1048576 + 7 = 3145735 bytes, so the last piece holds only 7 bytes and a reader that
  // assumes full pieces would get another digest.
  std::string big(3 * 1024 * 1024 + 7, 'x');  // several 1 MiB pieces
  write_text(dir / "big", big);
  EXPECT_EQ(hash_bytes(dir / "empty"), kEmpty);
  EXPECT_EQ(hash_file(dir / "abc"), kAbc);
  EXPECT_EQ(hash_bytes(dir / "big"), "2d4e7639119cfc09b3615864bd82ef299c4d26e3524a23a31fc37185216617f1");
}

TEST(HashFile, CacheServesAnUnchangedFileWithoutReadingIt) {
  auto film = film_folder();
  write_text(film / "a.srt", "abc");
  set_mtime(film / "a.srt", 1700000000, 123456789);
  EXPECT_EQ(hash_file(film / "a.srt"), kAbc);
  // 1700000000 s and 123456789 ns join into one number, 1700000000123456789; the 3 is the size of
  // "abc".
  EXPECT_EQ(cache_of(film), nlohmann::json({{"a.srt|3|1700000000123456789", kAbc}}));
  EXPECT_EQ(read_text(film / ".work/hashes.json").find(' '), std::string::npos) << "compact";

  // Same size, same time to the nanosecond, other bytes: the cached hash is served.
  write_text(film / "a.srt", "xyz");
  // Writing moved the time, so it is put back to make the key match again. Getting the digest of
  // "abc" for a file that now holds "xyz" proves the bytes were not read.
  set_mtime(film / "a.srt", 1700000000, 123456789);
  EXPECT_EQ(hash_file(film / "a.srt"), kAbc);
}

TEST(HashFile, ChangedTimeOrSizeIsAMissThatReplacesTheEntry) {
  auto film = film_folder();
  write_text(film / "a.srt", "abc");
  set_mtime(film / "a.srt", 1700000000, 0);
  hash_file(film / "a.srt");

  set_mtime(film / "a.srt", 1700000000, 1);  // touched: same bytes
  EXPECT_EQ(hash_file(film / "a.srt"), kAbc);
  // Comparing the whole object shows that the entry ending in ...000 was replaced, not kept beside
  // the new one.
  EXPECT_EQ(cache_of(film), nlohmann::json({{"a.srt|3|1700000000000000001", kAbc}}));

  write_text(film / "a.srt", "");
  set_mtime(film / "a.srt", 1700000000, 1);  // same time, new size
  EXPECT_EQ(hash_file(film / "a.srt"), kEmpty);
  EXPECT_EQ(cache_of(film), nlohmann::json({{"a.srt|0|1700000000000000001", kEmpty}}));
}

TEST(HashFile, AMissDropsOnlyEntriesOfThatName) {
  auto film = film_folder();
  // Both a.srt entries go, even the one whose size is not a number, while a.srt.bak stays: the
  // name must match in full, not as a prefix.
  write_text(film / ".work/hashes.json",
             R"({"a.srt|1|1":"old","a.srt|x|2":"also a.srt|…","a.srt.bak|1|1":"keep","b|1|1":"keep"})");
  write_text(film / "a.srt", "abc");
  set_mtime(film / "a.srt", 5, 0);
  hash_file(film / "a.srt");
  EXPECT_EQ(cache_of(film),
            nlohmann::json({{"a.srt.bak|1|1", "keep"}, {"a.srt|3|5000000000", kAbc}, {"b|1|1", "keep"}}));
}

TEST(HashFile, ForeignCacheCountsAsEmpty) {
  // An array, an object with a value that is not text, and text that does not parse: none makes
  // the call fail, and a fresh cache takes the place of each.
  for (const char* junk : {"[1,2]", "{\"a|1|1\": 3}", "not json"}) {
    auto film = film_folder();
    write_text(film / ".work/hashes.json", junk);
    write_text(film / "a", "abc");
    set_mtime(film / "a", 7, 0);
    EXPECT_EQ(hash_file(film / "a"), kAbc) << junk;
    EXPECT_EQ(cache_of(film), nlohmann::json({{"a|3|7000000000", kAbc}})) << junk;
  }
}

TEST(HashFile, OutsideAFilmFolderNothingIsCached) {
  auto dir = testing::temp_dir("plain");
  write_text(dir / "episodes/a.srt", "abc");
  write_text(dir / "old", "abc");
  set_mtime(dir / "old", -10, 0);  // before 1970
  auto film = film_folder();
  write_text(film / "old", "abc");
  // A negative time is hashed but not cached, even inside a film folder. The same goes for the
  // name with a 0xFF byte, which is not UTF-8 and so cannot be a JSON key as it stands.
  set_mtime(film / "old", -10, 0);
  write_text(film / "bad\xff", "abc");

  EXPECT_EQ(hash_file(dir / "episodes/a.srt"), kAbc);
  EXPECT_EQ(hash_file(film / "old"), kAbc);
  EXPECT_EQ(hash_file(film / "bad\xff"), kAbc);
  EXPECT_FALSE(fs::exists(dir / "episodes/.work"));
  EXPECT_FALSE(fs::exists(film / ".work"));
}

TEST(HashFile, MissingFileFailsWithTheSystemText) {
  auto film = film_folder();
  try {
    hash_file(film / "gone");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
  // A failed hash must not leave an empty cache folder behind.
  EXPECT_FALSE(fs::exists(film / ".work"));
}

}  // namespace varnelle::manifest::hashes_test
