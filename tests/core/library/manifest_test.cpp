/*
 * Checks how film.json is read, written and changed through Film. Opening is strict about missing,
 * repeated and mistyped fields, and saving writes a fixed layout. Changes go through record,
 * accept and update, which must keep what others have saved since this Film was opened, so most
 * tests open the folder again and judge by what is on disk. Inputs are stored with the hash they
 * had when recorded; accept renews those hashes, and a failure on the way must leave the file
 * untouched.
 */
#include <gtest/gtest.h>
#include <thread>

#include "base/error.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::manifest::manifest_test {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

namespace {

constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The default manifest has no source, facts or files, so it also shows that these keys may be
// absent.
fs::path new_film(const std::string& manifest = R"({"version":1,"title":"Dune","stem":"dune","created_at":5})") {
  auto dir = testing::temp_dir("film");
  write_text(dir / "film.json", manifest);
  return dir;
}

Error open_error(const std::string& manifest) {
  try {
    Film::open(new_film(manifest));
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "opened: " << manifest;
  // Reached only if the open succeeded. The failure is already noted, and this empty error just
  // lets the caller finish its checks.
  return Error::message("");
}

}  // namespace

TEST(FilmManifest, SavesEveryKeyInOrderAndDropsUnknownOnes) {
  auto dir = new_film(R"({"version":2,"title":"Dune","stem":"dune","created_at":5,"extra":[1],
      "files":{"b.srt":{"tool":"translate","made_at":9,"inputs":{"z":"1","a":"2"},"odd":true},
               "a.mp4":{"tool":"imported","made_at":7}}})");
  Film film = Film::open(dir);
  EXPECT_FALSE(film.manifest.source);
  EXPECT_FALSE(film.manifest.facts);
  // Absent keys are written as null or {}, "extra" and "odd" disappear, and the files and inputs
  // come out sorted by name although they were read in the other order.
  film.save();
  EXPECT_EQ(read_text(dir / "film.json"), R"({
  "version": 2,
  "title": "Dune",
  "stem": "dune",
  "source": null,
  "facts": null,
  "created_at": 5,
  "files": {
    "a.mp4": {
      "tool": "imported",
      "made_at": 7,
      "settings": null,
      "inputs": {}
    },
    "b.srt": {
      "tool": "translate",
      "made_at": 9,
      "settings": null,
      "inputs": {
        "a": "2",
        "z": "1"
      }
    }
  }
})");
}

TEST(FilmManifest, OpenRefusesWhatDoesNotRead) {
  struct Case { const char* name; std::string text; Error::Kind kind; const char* contains; };
  // An empty `contains` matches any text, so those cases check only the kind of error. 4294967296
  // is 2^32, one more than an unsigned 32-bit version can hold.
  const Case cases[] = {
      {"not json", "{nope", Error::Kind::Json, "could not read JSON: "},
      {"missing title", R"({"version":1,"stem":"s","created_at":1})", Error::Kind::Json, "missing field `title`"},
      {"repeated key", R"({"version":1,"title":"a","title":"b","stem":"s","created_at":1})", Error::Kind::Json,
       "duplicate field `title`"},
      {"unknown tool",
       R"({"version":1,"title":"a","stem":"s","created_at":1,"files":{"x":{"tool":"paint","made_at":1}}})",
       Error::Kind::Json, "paint"},
      {"record without made_at",
       R"({"version":1,"title":"a","stem":"s","created_at":1,"files":{"x":{"tool":"voice"}}})", Error::Kind::Json,
       "missing field `made_at`"},
      {"negative time", R"({"version":1,"title":"a","stem":"s","created_at":-1})", Error::Kind::Json, "expected u64"},
      {"version past 32 bits", R"({"version":4294967296,"title":"a","stem":"s","created_at":1})", Error::Kind::Json,
       ""},
      {"input not a hash text",
       R"({"version":1,"title":"a","stem":"s","created_at":1,"files":{"x":{"tool":"voice","made_at":1,"inputs":{"a":1}}}})",
       Error::Kind::Json, ""},
      {"trailing text", R"({"version":1,"title":"a","stem":"s","created_at":1} x)", Error::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    const Error e = open_error(c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.text();
    EXPECT_NE(e.text().find(c.contains), std::string::npos) << c.name << ": " << e.text();
  }
  try {
    // This folder has no film.json at all, and the system's own reason comes through instead of a
    // JSON error.
    Film::open(testing::temp_dir("empty"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
}

TEST(FilmRecord, RecordsInputHashesAndReplacesWhole) {
  auto dir = new_film();
  write_text(dir / "a.en.srt", "abc");
  Film film = Film::open(dir);
  // The same input is given twice but ends up as one entry, since inputs are keyed by name.
  film.record("a.km.srt", Tool::Translate, json::Value{{"model", "x"}}, {"a.en.srt", "a.en.srt"});
  auto saved = Film::open(dir).manifest.files.at("a.km.srt");
  EXPECT_EQ(saved.tool, Tool::Translate);
  EXPECT_EQ(saved.inputs, (std::map<std::string, std::string>{{"a.en.srt", kAbc}}));
  EXPECT_EQ(saved.settings, (json::Value{{"model", "x"}}));
  EXPECT_GT(saved.made_at, 1700000000u);

  // The second record names no inputs and no settings, so anything left from the first would show
  // that the two were merged.
  film.record("a.km.srt", Tool::Voice, nullptr, {});
  saved = Film::open(dir).manifest.files.at("a.km.srt");
  EXPECT_EQ(saved.tool, Tool::Voice);
  EXPECT_TRUE(saved.inputs.empty());
  EXPECT_TRUE(saved.settings.is_null());
  EXPECT_NE(read_text(dir / "film.json").find(R"("inputs": {})"), std::string::npos);
}

TEST(FilmRecord, AnInputThatCannotBeHashedChangesNothing) {
  auto dir = new_film();
  write_text(dir / "a", "1");
  write_text(dir / "c", "3");
  Film film = Film::open(dir);
  // Brings film.json into the layout that save writes, so a difference found below can only come
  // from changed content.
  film.save();
  const std::string before = read_text(dir / "film.json");
  // "b" does not exist and stands between two good inputs, so "a" may already be hashed when the
  // call fails. Neither the file nor the film in memory may keep a half-made record.
  EXPECT_THROW(film.record("out", Tool::Voice, nullptr, {"a", "b", "c"}), Error);
  EXPECT_EQ(read_text(dir / "film.json"), before);
  EXPECT_TRUE(film.manifest.files.empty());
}

TEST(FilmRecord, KeepsRecordsSavedByOthersSinceOpening) {
  auto dir = new_film();
  Film first = Film::open(dir);
  Film second = Film::open(dir);
  first.record("one", Tool::Voice, nullptr, {});
  // `second` was opened before "one" was saved. Writing out its own view would erase that record,
  // so record has to start from what is on disk.
  second.record("two", Tool::Combine, nullptr, {});
  Film::update(dir, [](Film& f) { f.manifest.source = "v.mp4"; });
  const auto saved = Film::open(dir).manifest;
  EXPECT_EQ(saved.files.size(), 2u);
  EXPECT_EQ(saved.source, "v.mp4");
  // The Film in memory takes in the other's record too, not just the file.
  EXPECT_EQ(second.manifest.files.size(), 2u);
}

TEST(FilmAccept, RenewsEveryRecordOfTheSameRunOnly) {
  auto dir = new_film();
  write_text(dir / "v.mp4", "video");
  write_text(dir / "other.wav", "x");
  Film film = Film::open(dir);
  film.record("v.en.srt", Tool::Transcribe, nullptr, {"v.mp4"});
  film.record("v.speakers.json", Tool::Transcribe, nullptr, {"v.mp4"});
  film.record("v.notes", Tool::Translate, nullptr, {"v.mp4"});           // another tool, same inputs
  film.record("v.two.srt", Tool::Transcribe, nullptr, {"v.mp4", "other.wav"});  // same tool, other inputs
  const auto before = Film::open(dir).manifest.files;

  // The size goes from 5 to 9 bytes, so a cached hash of the old content cannot match even if the
  // clock has not moved on.
  write_text(dir / "v.mp4", "new video");
  // Only v.en.srt is named, but v.speakers.json shares both its tool and its recorded inputs, so
  // the two count as one run and are renewed together.
  film.accept("v.en.srt");
  const auto after = Film::open(dir).manifest.files;
  const std::string fresh = hash_file(dir / "v.mp4");
  EXPECT_EQ(after.at("v.en.srt").inputs.at("v.mp4"), fresh);
  EXPECT_EQ(after.at("v.speakers.json").inputs.at("v.mp4"), fresh);
  // Accepting changes what the output is compared with, not when it was made.
  EXPECT_EQ(after.at("v.en.srt").made_at, before.at("v.en.srt").made_at);
  EXPECT_EQ(after.at("v.notes").inputs, before.at("v.notes").inputs);
  // This record keeps its old hash of v.mp4 because other.wav is among its inputs as well; the
  // whole set has to match.
  EXPECT_EQ(after.at("v.two.srt").inputs, before.at("v.two.srt").inputs);
}

TEST(FilmAccept, NoRecordSucceedsAndAGoneInputFailsWithoutSaving) {
  auto dir = new_film();
  write_text(dir / "in", "x");
  Film film = Film::open(dir);
  film.record("out", Tool::Voice, nullptr, {"in"});
  // A name without a record is not an error; there is simply nothing to renew.
  EXPECT_NO_THROW(film.accept("nothing"));

  // The gone input cannot be hashed again, so the old record has to stay exactly as it was on
  // disk.
  fs::remove(dir / "in");
  const std::string before = read_text(dir / "film.json");
  try {
    film.accept("out");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Io);
  }
  EXPECT_EQ(read_text(dir / "film.json"), before);
}

TEST(ConcurrentFilmRecord, RecordersOfOneFilmLoseNothing) {
  auto dir = new_film();
  write_text(dir / "in", "x");
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop goes on changing it, while `dir` is shared by
  // reference and must outlive the threads.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each pass opens the film while other threads are saving, so its view may be out of date by
      // the time it records. Every name is distinct, such as f3-7, so an overwritten record shows
      // up as a missing one.
      for (int i = 0; i < kEach; ++i) {
        // Through another spelling of the same folder: the lock follows the canonical path.
        Film film = Film::open(t % 2 ? dir : dir / "." / ".." / dir.filename());
        film.record("f" + std::to_string(t) + "-" + std::to_string(i), Tool::Voice, nullptr, {"in"});
      }
    });
  // All threads must be joined before counting, and before the vector goes: destroying a
  // std::thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  // 8 threads with 10 records each make 80; a smaller number means one save overwrote another.
  EXPECT_EQ(Film::open(dir).manifest.files.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace varnelle::manifest::manifest_test
