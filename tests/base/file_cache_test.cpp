/*
 * Tests the caches that keep decoded files and folder listings until the thing on disk changes.
 * Each test fills a cache, changes the disk, asks again and compares both the answer and the
 * number of decodes, since a right answer alone would not show that the cache was used. The
 * settling time given to a cache decides whether a file written a moment ago may be kept, so most
 * tests set it to zero.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/file_cache.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::file_cache {
namespace fs = std::filesystem;
using testing::write_text;

namespace {

// With no settling time, even a file written just before the first read is kept, so the tests need
// not sleep.
constexpr std::chrono::nanoseconds kKeepAll{0};

// A cache of texts that counts its reads.
struct Texts {
  Cache<std::string> cache;
  int reads = 0;
  explicit Texts(std::chrono::nanoseconds settle) : cache(settle) {}
  std::string get(const fs::path& p) {
    // The lambda runs only when the cache has to decode, so `reads` counts misses and not calls. A
    // null result stands for a file that cannot be had.
    const auto text = cache.get(p.string(), [&](std::string bytes) {
      ++reads;
      return bytes;
    });
    return text ? *text : "<none>";
  }
};

}  // namespace

TEST(FileCache, ReadsAFileOnceWhileItStaysAsItIs) {
  const auto file = testing::temp_dir() / "a.json";
  write_text(file, "aaaa");
  Texts texts(kKeepAll);
  EXPECT_EQ(texts.get(file), "aaaa");
  EXPECT_EQ(texts.get(file), "aaaa");
  EXPECT_EQ(texts.reads, 1);
}

// Another program may change the file in any way between two reads: each
// shows at once, even where size and modification time stay as they were.
TEST(FileCache, SeesEveryChangeAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* now;
  };
  // "bbbb" and "cccc" are as long as "aaaa", and the helpers keep the modification time, so a
  // cache that compared only size and time would return the old text.
  const Case cases[] = {
      {"grown in place", [](const fs::path& p) { write_text(p, "aaaab"); }, "aaaab"},
      {"rewritten in place, same size and time", [](const fs::path& p) { testing::rewrite_in_place(p, "bbbb"); },
       "bbbb"},
      {"replaced by a rename, same size and time", [](const fs::path& p) { testing::replace_by_rename(p, "cccc"); },
       "cccc"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "<none>"},
  };
  for (const auto& c : cases) {
    const auto file = testing::temp_dir() / "a.json";
    write_text(file, "aaaa");
    Texts texts(kKeepAll);
    // This read fills the cache; without it the read after the change would be a first read and
    // prove nothing.
    ASSERT_EQ(texts.get(file), "aaaa") << c.name;
    c.change(file);
    EXPECT_EQ(texts.get(file), c.now) << c.name;
  }
}

// Within the settling time a second write may leave every stamp as the first
// left it, so a file changed that recently is read on every call.
TEST(FileCache, ReadsARecentlyChangedFileEveryTime) {
  const auto file = testing::temp_dir() / "a.json";
  write_text(file, "aaaa");
  // The file is seconds old and the settling time is an hour, so all three calls below must read:
  // "aaaa", then "bbbb" twice, which makes 3.
  Texts texts(std::chrono::hours(1));
  EXPECT_EQ(texts.get(file), "aaaa");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the next get.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "bbbb";
  EXPECT_EQ(texts.get(file), "bbbb");
  EXPECT_EQ(texts.get(file), "bbbb");
  EXPECT_EQ(texts.reads, 3);
}

TEST(FileCache, RemembersAFileThatDoesNotDecode) {
  const auto dir = testing::temp_dir();
  write_text(dir / "bad.json", "{");
  Cache<int> cache(kKeepAll);
  int decodes = 0;
  const auto decode = [&](std::string) -> int {
    ++decodes;
    // The cache turns this exception into a null result and remembers it, so the second get
    // neither throws nor decodes again.
    throw Error::json("EOF while parsing an object");
  };
  EXPECT_EQ(cache.get((dir / "bad.json").string(), decode), nullptr);
  EXPECT_EQ(cache.get((dir / "bad.json").string(), decode), nullptr);
  EXPECT_EQ(decodes, 1);
  EXPECT_EQ(cache.get((dir / "missing.json").string(), decode), nullptr);
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(cache.get((dir / "folder.json").string(), decode), nullptr);
  EXPECT_EQ(decodes, 1) << "what cannot be read is not decoded";
}

TEST(FileCache, APassForgetsWhatItDidNotSee) {
  const auto dir = testing::temp_dir();
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  Texts texts(kKeepAll);
  texts.get(dir / "a");
  texts.get(dir / "b");
  // Only entries asked for after this point survive forget_unused_since. Here "a" is asked for
  // again and "b" is not, so one entry stays and the later get of "a" leaves `reads` at 2.
  const auto pass = texts.cache.start_pass();
  texts.get(dir / "a");
  texts.cache.forget_unused_since(pass);
  EXPECT_EQ(texts.cache.size(), 1u);
  EXPECT_EQ(texts.get(dir / "a"), "a");
  EXPECT_EQ(texts.reads, 2) << "a was kept, b was read once";
}

// A folder's names are read once while the folder stays as it is, and any
// change to its entries shows at once: the files' own changes are not the
// folder's, and are left to their stamps.
TEST(FolderCache, SeesEveryChangeToTheNamesAtOnce) {
  const auto names = [](const FolderEntries& entries) {
    std::vector<std::string> out;
    // The slash makes a folder differ from a file of the same name, which the case that swaps "b"
    // for a folder relies on. Sorting is needed because a folder gives its entries in no fixed
    // order.
    for (const auto& e : entries) out.push_back(e.name + (e.type == DT_DIR ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    Names now;
  };
  const Case cases[] = {
      {"an entry added", [](const fs::path& d) { write_text(d / "c", "c"); }, {"a", "b", "c"}},
      {"an entry removed", [](const fs::path& d) { fs::remove(d / "b"); }, {"a"}},
      {"an entry renamed", [](const fs::path& d) { fs::rename(d / "b", d / "c"); }, {"a", "c"}},
      {"a file replaced by a folder",
       [](const fs::path& d) {
         fs::remove(d / "b");
         fs::create_directory(d / "b");
       },
       {"a", "b/"}},
      {"the folder replaced by a rename",
       [](const fs::path& d) {
         // The new folder is built beside the old one and renamed over its path, so the path stays
         // while the folder behind it is another.
         write_text(d.string() + ".next/z", "z");
         fs::remove_all(d);
         fs::rename(d.string() + ".next", d);
       },
       {"z"}},
  };
  for (const auto& c : cases) {
    const auto dir = testing::temp_dir() / "folder";
    write_text(dir / "a", "a");
    write_text(dir / "b", "b");
    Folders folders(kKeepAll);
    const auto first = folders.get(dir.string());
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(names(*first), (Names{"a", "b"})) << c.name;
    write_text(dir / "a", "a file's own change");
    // Compares the returned pointers and not the names: equal pointers show that the listing was
    // not read again.
    EXPECT_EQ(folders.get(dir.string()), first) << c.name << ": read again while the names stayed";
    c.change(dir);
    const auto now = folders.get(dir.string());
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(names(*now), c.now) << c.name;
  }
  Folders folders(kKeepAll);
  EXPECT_EQ(folders.get((testing::temp_dir() / "missing").string()), nullptr);
}

// Readers on several threads while a writer replaces the files: every read
// gives one whole version of its file.
TEST(ConcurrentFileCache, ReadersSeeWholeVersionsWhileFilesAreReplaced) {
  const auto dir = testing::temp_dir();
  constexpr int kFiles = 4;
  for (int f = 0; f < kFiles; ++f) write_text(dir / std::to_string(f), std::string(64, 'a'));
  Cache<std::string> cache(kKeepAll);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      // The second condition gives each reader at least 200 reads even if the writer finishes
      // first. Starting at `r` spreads the readers over different files.
      for (int i = 0; !done || i < 200; ++i) {
        const auto p = (dir / std::to_string((i + r) % kFiles)).string();
        const auto text = cache.get(p, [](std::string bytes) { return bytes; });
        // A whole version is 64 copies of one letter, so a second letter means a mix of two
        // versions. The size test comes first, so front() is not called on an empty text.
        if (!text || text->size() != 64 || text->find_first_not_of(text->front()) != std::string::npos) ++torn;
      }
    });
  for (char version = 'b'; version <= 'z'; ++version)
    for (int f = 0; f < kFiles; ++f) testing::replace_by_rename(dir / std::to_string(f), std::string(64, version));
  done = true;
  // Destroying the jthreads joins them, so `torn` is final when it is checked. `done` must be set
  // before this, or the readers would loop on and the join would not return.
  readers.clear();
  EXPECT_EQ(torn, 0);
  for (int f = 0; f < kFiles; ++f)
    EXPECT_EQ(*cache.get((dir / std::to_string(f)).string(), [](std::string b) { return b; }), std::string(64, 'z'));
}

}  // namespace varnelle::file_cache
