#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/tool.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace fs = std::filesystem;

TEST(AtomicWrite, TemporaryNames) {
  struct Case { const char* target; const char* temp; };
  const Case cases[] = {
      {"/f/settings.json", "/f/settings.tmp~"}, {"/f/notes", "/f/notes.tmp~"},
      {"/f/a.km.srt", "/f/a.km.tmp~"},          {"/f/.env", "/f/.env.tmp~"},
      {"/f/.a.b", "/f/.a.tmp~"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path(c.target), fs::path(c.temp)) << c.target;
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  auto dir = testing::temp_dir();
  write_atomic(dir / "settings.json", "old");
  write_atomic(dir / "settings.json", "new");
  EXPECT_EQ(testing::read_text(dir / "settings.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.tmp~"));
  EXPECT_THROW(write_atomic(dir / "missing" / "a.json", "x"), Error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicWrite, CrashBeforeRenameKeepsOldFile) {
  auto dir = testing::temp_dir();
  write_atomic(dir / "film.json", "whole");
  // A write that died before its rename leaves only its temporary file.
  std::ofstream(dir / "film.tmp~") << "half";
  EXPECT_EQ(testing::read_text(dir / "film.json"), "whole");
  write_atomic(dir / "film.json", "next");
  EXPECT_EQ(testing::read_text(dir / "film.json"), "next");
}

TEST(ConcurrentAtomicWrite, SharedTemporaryFilesTakeTurns) {
  auto dir = testing::temp_dir();
  // a.json and a.srt share a.tmp~; every file must end whole.
  const std::string big_json(200000, 'j');
  const std::string big_srt(300000, 's');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2) write_atomic(dir / "a.json", big_json);
        else write_atomic(dir / "a.srt", big_srt);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(testing::read_text(dir / "a.json"), big_json);
  EXPECT_EQ(testing::read_text(dir / "a.srt"), big_srt);
}

TEST(ToolKinds, NamesReadAndWrite) {
  EXPECT_EQ(json::read<Tool>("\"transcribe\""), Tool::Transcribe);
  EXPECT_THROW(json::read<Tool>("\"Transcribe\""), Error);
  EXPECT_THROW(json::read<Tool>("3"), Error);
  EXPECT_EQ(tool_display(Tool::Imported), "Imported");
  json::Ordered j = Tool::Publish;
  EXPECT_EQ(j.dump(), "\"publish\"");
}

TEST(Clock, NowIsUnixSeconds) { EXPECT_GT(now(), 1700000000u); }

}  // namespace varnelle
