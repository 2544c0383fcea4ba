/*
 * Checks how Settings travels between memory and a settings.json in a given folder. The tests put
 * raw text or a saved object into a temporary folder, load or save through Settings, and compare
 * both the values and the bytes left on disk. Loading answers a faulty file with defaults and does
 * not touch it; saving is what moves such a file aside before writing a new one. The default
 * library folder depends on environment variables, which the whole process shares, so the test
 * that changes HOME sets it again at its end.
 */
#include <gtest/gtest.h>
#include <set>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/settings.hpp"
#include "core/tool.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace fs = std::filesystem;

namespace {
// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// test reads it. Binary mode keeps newlines as given, which the byte comparisons rely on. A failed
// open raises nothing, so the folder must exist.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Serves as both input and expected output of the round trip, so key order, two-space indent,
// "1.0" and the absence of a final newline all matter here.
const char* kFull = R"({
  "library_dir": "/films",
  "dont_ask_under_usd": 1.0,
  "translate_engine": "claude",
  "gemini_model": "m",
  "claude_model": "opus",
  "azure_region": "eastus",
  "voice_engine": "kiri",
  "rates": {
    "assemblyai": 0.5,
    "gemini": 2.0
  },
  "sorella_url": "https://s.example",
  "sorella_email": "a@b.c",
  "tavik_url": "https://t.example",
  "tavik_email": ""
})";
}  // namespace

TEST(SettingsFile, DefaultsWheneverTheFileIsFaulty) {
  auto dir = testing::temp_dir();
  const auto defaults = Settings::defaults();
  EXPECT_EQ(defaults.library_dir, testing::home() / "Movies" / "Varnelle");
  struct Case { const char* name; std::string text; };
  // Several cases carry a good library_dir of "/x" next to the fault. Getting the default back
  // shows that one bad part discards the whole file, not just its own key.
  const Case cases[] = {
      {"empty", ""},
      {"broken", "{\"library_dir\": "},
      {"wrong type", R"({"library_dir":"/x","dont_ask_under_usd":"1"})"},
      {"repeated key", R"({"library_dir":"/x","library_dir":"/y"})"},
      {"trailing text", R"({"library_dir":"/x"} {})"},
      {"not an object", "[]"},
      {"rates with text", R"({"rates":{"gemini":"1"}})"},
  };
  for (const auto& c : cases) {
    put(dir / "settings.json", c.text);
    auto s = Settings::load(dir);
    EXPECT_EQ(s.library_dir, defaults.library_dir) << c.name;
    EXPECT_EQ(s.dont_ask_under_usd, 0) << c.name;
    EXPECT_EQ(testing::read_text(dir / "settings.json"), c.text) << c.name << ": the file stays untouched";
  }
  // With no file at all, load still gives defaults and does not create one.
  fs::remove(dir / "settings.json");
  EXPECT_EQ(Settings::load(dir).gemini_model, "gemini-3.8-flash");
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

TEST(SettingsFile, TheFirstSaveKeepsAnUnreadableFileBeside) {
  struct Case { const char* name; std::string text; };
  const Case cases[] = {
      {"broken", "{\"voice_engine\": \"kiri\","},
      {"wrong type", R"({"library_dir":"/films","dont_ask_under_usd":"1"})"},
      {"not an object", "[]"},
  };
  for (const auto& c : cases) {
    const auto dir = testing::temp_dir("config");
    put(dir / "settings.json", c.text);
    // The broken case names "kiri" itself, so "azure" here shows that nothing is salvaged from it,
    // and that the "kiri" loaded after the save comes from the new file.
    ASSERT_EQ(Settings::load(dir).voice_engine, "azure") << c.name;
    auto changed = Settings::defaults();
    changed.voice_engine = "kiri";
    ::testing::internal::CaptureStderr();
    changed.save(dir);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::read_text(dir / "settings.json.unreadable"), c.text) << c.name;
    EXPECT_EQ(Settings::load(dir).voice_engine, "kiri") << c.name;
    EXPECT_EQ(said, "settings: " + (dir / "settings.json").string() + " could not be read; it is kept as " +
                        (dir / "settings.json.unreadable").string() + "\n")
        << c.name;

    // Later saves replace a file that reads, and say nothing.
    ::testing::internal::CaptureStderr();
    Settings::defaults().save(dir);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    // The second save met a readable file, so the copy kept by the first must still hold the
    // faulty text.
    EXPECT_EQ(testing::read_text(dir / "settings.json.unreadable"), c.text) << c.name;
  }

  // A folder in the file's place is moved aside too; a missing file leaves nothing beside.
  const auto dir = testing::temp_dir("config");
  // The inner folder makes the directory non-empty; finding it under the new name shows that the
  // tree was moved whole.
  fs::create_directories(dir / "settings.json" / "inside");
  ::testing::internal::CaptureStderr();
  Settings::defaults().save(dir);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(dir / "settings.json.unreadable" / "inside"));
  EXPECT_EQ(Settings::load(dir).voice_engine, "azure");
  const auto fresh = testing::temp_dir("fresh");
  Settings::defaults().save(fresh);
  EXPECT_FALSE(fs::exists(fresh / "settings.json.unreadable"));
}

// Each broken hand edit is kept: a later one never replaces a copy kept
// before, whether it is a file or a folder, however quickly they come.
TEST(SettingsFile, EveryUnreadableFileIsKeptBesideTheOthers) {
  const auto dir = testing::temp_dir("config");
  const std::string edits[] = {R"({"library_dir":"/films/first",)", R"({"library_dir":"/films/second",)", "[3]"};
  for (const auto& edit : edits) {
    // The save of the previous round left a readable file here, so it has to be broken again for
    // the next save to keep another copy.
    put(dir / "settings.json", edit);
    ::testing::internal::CaptureStderr();
    Settings::defaults().save(dir);
    ::testing::internal::GetCapturedStderr();
  }
  // The last save left a regular file under this name, and a folder cannot be created beneath a
  // file.
  fs::remove(dir / "settings.json");
  fs::create_directories(dir / "settings.json" / "inside");
  ::testing::internal::CaptureStderr();
  Settings::defaults().save(dir);
  ::testing::internal::GetCapturedStderr();

  // Directory order is unspecified and the names of later copies are left open, so only contents
  // are compared. A multiset also shows a copy kept twice, which a set would hide.
  std::multiset<std::string> kept;
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("settings.json.unreadable")) continue;
    if (entry.is_directory()) ++folders;
    else kept.insert(testing::read_text(entry.path()));
  }
  EXPECT_EQ(testing::read_text(dir / "settings.json.unreadable"), edits[0]) << "the first keeps its name";
  EXPECT_EQ(kept, (std::multiset<std::string>{edits[0], edits[1], edits[2]}));
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(Settings::load(dir).library_dir, Settings::defaults().library_dir);
}

TEST(SettingsFile, PartialFileKeepsItsKeys) {
  auto dir = testing::temp_dir();
  // An unknown key does not spoil the file as a wrong type does, and the whole number 2 is
  // accepted for a floating-point field. Keys that are absent take their defaults.
  put(dir / "settings.json", R"({"voice_engine":"kiri","unknown":[1],"dont_ask_under_usd":2})");
  auto s = Settings::load(dir);
  EXPECT_EQ(s.voice_engine, "kiri");
  EXPECT_EQ(s.dont_ask_under_usd, 2.0);
  EXPECT_EQ(s.translate_engine, "gemini");
}

TEST(SettingsFile, RoundTripIsByteForByte) {
  auto dir = testing::temp_dir();
  put(dir / "in.json", kFull);
  auto s = json::read<Settings>(testing::read_text(dir / "in.json"));
  // The test creates neither "nested" nor "config", so save has to make both levels.
  s.save(dir / "nested" / "config");
  EXPECT_EQ(testing::read_text(dir / "nested" / "config" / "settings.json"), kFull);
  EXPECT_EQ(Settings::load(dir / "nested" / "config").rates.at("gemini"), 2.0);
}

TEST(SettingsFile, FailedSaveLeavesTheOldFileWhole) {
  auto dir = testing::temp_dir();
  Settings::defaults().save(dir);
  const std::string before = testing::read_text(dir / "settings.json");
  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(dir / "settings.tmp~");
  auto changed = Settings::defaults();
  changed.voice_engine = "kiri";
  // The failure must reach the caller as Error, and it must come before settings.json is replaced,
  // or the old bytes compared next would be gone.
  EXPECT_THROW(changed.save(dir), Error);
  EXPECT_EQ(testing::read_text(dir / "settings.json"), before);
}

TEST(SettingsFile, LibraryFolderFromTheEnvironment) {
  setenv("USERPROFILE", "/profile", 1);
  // USERPROFILE is used once HOME is unset. With neither set, the folder becomes a path relative
  // to the working directory, and an empty HOME gives that same result.
  unsetenv("HOME");
  EXPECT_EQ(Settings::defaults().library_dir, fs::path("/profile/Movies/Varnelle"));
  unsetenv("USERPROFILE");
  EXPECT_EQ(Settings::defaults().library_dir, fs::path("Movies/Varnelle"));
  setenv("HOME", "", 1);
  EXPECT_EQ(Settings::defaults().library_dir, fs::path("Movies/Varnelle"));
  // Later tests in this process need HOME again. The checks above are EXPECT, not ASSERT, because
  // a failed ASSERT would return before this line.
  setenv("HOME", testing::home().c_str(), 1);
}

TEST(SettingsFile, EmptyRatesAndWholeNumbers) {
  auto dir = testing::temp_dir();
  // Absent rates become an empty map, written as {} on one line, and the whole number 1 comes back
  // as 1.0.
  auto s = json::read<Settings>(R"({"dont_ask_under_usd":1})");
  s.save(dir);
  auto text = testing::read_text(dir / "settings.json");
  EXPECT_NE(text.find("\"dont_ask_under_usd\": 1.0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"rates\": {},"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

}  // namespace varnelle
