#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/tool.hpp"
#include "support/disk_calls.hpp"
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

TEST(AtomicWrite, FlushesTheDataBeforeTheRenameAndTheFolderAfter) {
  using Kind = testing::DiskCall::Kind;
  const auto dir = testing::temp_dir();
  const std::string target = (dir / "film.json").string();
  const std::string temp = (dir / "film.tmp~").string();
  struct Case {
    const char* name;
    std::optional<Kind> failing;  // the step that fails, as a failing drive makes it
    std::string target_after;     // what the folder holds then
    std::string temp_after;       // "" when the temporary file is gone
    std::vector<Kind> steps;
  };
  const Case cases[] = {
      {"whole", std::nullopt, "new", "", {Kind::FlushData, Kind::Rename, Kind::FlushFolder}},
      {"the data flush fails", Kind::FlushData, "old", "new", {Kind::FlushData}},
      {"the rename fails", Kind::Rename, "old", "new", {Kind::FlushData, Kind::Rename}},
      {"the folder flush fails", Kind::FlushFolder, "new", "", {Kind::FlushData, Kind::Rename, Kind::FlushFolder}},
  };
  for (const auto& c : cases) {
    write_atomic(target, "old");
    testing::DiskCalls disk;
    if (c.failing) {
      disk.fail_next(*c.failing, EIO);
      EXPECT_THROW(write_atomic(target, "new"), Error) << c.name;
    } else {
      write_atomic(target, "new");
    }
    EXPECT_EQ(testing::read_text(target), c.target_after) << c.name;
    EXPECT_EQ(fs::exists(temp), !c.temp_after.empty()) << c.name;
    if (!c.temp_after.empty()) {
      EXPECT_EQ(testing::read_text(temp), c.temp_after) << c.name;
    }

    const auto calls = disk.calls();
    std::vector<Kind> steps;
    for (const auto& call : calls) steps.push_back(call.kind);
    ASSERT_EQ(steps, c.steps) << c.name;
    // The flushed file is the temporary one, holding every new byte, and the
    // folder flushed is the target's own.
    EXPECT_EQ(calls[0].path, temp) << c.name;
    EXPECT_EQ(calls[0].bytes, "new") << c.name;
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1].path, temp) << c.name;
      EXPECT_EQ(calls[1].to, target) << c.name;
    }
    if (calls.size() > 2) {
      EXPECT_EQ(calls[2].path, dir.string()) << c.name;
    }
  }
}

TEST(AtomicWrite, WritersInTwoProcessesTakeTurns) {
  const auto dir = testing::temp_dir();
  // a.json and a.srt share a.tmp~; each writer reads back whole what it wrote.
  const std::string mine(300000, 'p');
  const std::string theirs(200000, 'c');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int bad = 0;
    for (int i = 0; i < 40; ++i) {
      write_atomic(dir / "a.srt", theirs);
      if (testing::read_text(dir / "a.srt") != theirs) ++bad;
    }
    ::_exit(bad);
  }
  int bad = 0;
  for (int i = 0; i < 40; ++i) {
    write_atomic(dir / "a.json", mine);
    if (testing::read_text(dir / "a.json") != mine) ++bad;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process read " << WEXITSTATUS(status)
                                                               << " mixed files";
}

TEST(WriterPath, IsTheWritersOwn) {
  const fs::path a = writer_path("/f/clip-x1.15.wav", "part.wav");
  const fs::path b = writer_path("/f/clip-x1.15.wav", "part.wav");
  EXPECT_NE(a, b);
  const std::string prefix = "clip-x1.15." + std::to_string(::getpid()) + "-";
  for (const fs::path& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), "/f");
    EXPECT_TRUE(p.filename().string().starts_with(prefix)) << p;
    EXPECT_TRUE(p.filename().string().ends_with(".part.wav")) << p;
  }
}

TEST(FileLock, OneHolderAtATimeAndNoFileAfter) {
  const fs::path file = testing::temp_dir() / "clip.lock";
  {
    auto held = FileLock::try_take(file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(FileLock::try_take(file));  // another holder, even in this process
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(FileLock::try_take(file));
  EXPECT_THROW(FileLock::try_take(file.parent_path() / "missing" / "x.lock"), Error);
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
