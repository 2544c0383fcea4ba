/*
 * Tests how files are written, locked and cleaned up when several threads or processes share a
 * folder. Atomic writes go to a temporary file that is flushed and then renamed over the target,
 * while longer work uses scratch files and folders that their writer holds locked. A sweep removes
 * scratches whose writer is gone and must leave those of live writers alone, so the tests fork
 * real processes and run real programs. The last tests cover the JSON names of tools and the
 * clock.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "core/media/helpers.hpp"
#include "core/tool.hpp"
#include "platform/process.hpp"
#include "support/disk_calls.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle {
namespace fs = std::filesystem;

TEST(AtomicWrite, TemporaryNames) {
  struct Case { const char* target; const char* temp; };
  // Only the last extension gives way to ".tmp~", and a leading dot does not start one: ".env"
  // keeps its whole name, while ".a.b" loses ".b". Files that differ only in their last extension
  // therefore share a temporary file.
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
  // A missing folder is an error and is not created on the way.
  EXPECT_THROW(write_atomic(dir / "missing" / "a.json", "x"), Error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicWrite, CrashBeforeRenameKeepsOldFile) {
  auto dir = testing::temp_dir();
  write_atomic(dir / "film.json", "whole");
  // A write that died before its rename leaves only its temporary file.
  std::ofstream(dir / "film.tmp~") << "half";
  EXPECT_EQ(testing::read_text(dir / "film.json"), "whole");
  // The leftover temporary file must not block the next write, nor may its "half" end up in the
  // result.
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
      // A failed write takes its temporary file with it: on a full disk its
      // bytes are what the next record needs.
      {"the data flush fails", Kind::FlushData, "old", "", {Kind::FlushData}},
      {"the rename fails", Kind::Rename, "old", "", {Kind::FlushData, Kind::Rename}},
      {"the folder flush fails", Kind::FlushFolder, "new", "", {Kind::FlushData, Kind::Rename, Kind::FlushFolder}},
  };
  for (const auto& c : cases) {
    // Written before `disk` exists, so that the steps of this first write are not among the
    // recorded calls. It also resets the target, which the case before may have left as "new".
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
    // This has to be an ASSERT: the checks below index into `calls`, and a wrong number of steps
    // would read past its end.
    ASSERT_EQ(steps, c.steps) << c.name;
    // The flushed file is the temporary one, holding every new byte, and the
    // folder flushed is the target's own.
    EXPECT_EQ(calls[0].path, temp) << c.name;
    EXPECT_EQ(calls[0].bytes, "new") << c.name;
    // When the data flush fails there is one call, and when the rename fails there are two, so the
    // later checks run only for steps that took place.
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
  // The two texts differ in both length and letter, so a mix of them cannot equal either one.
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
  // Only ".wav" is cut from the name, so the dot in "x1.15" stays. The process id keeps processes
  // apart, and the part after the dash keeps apart two names made by the same process.
  const std::string prefix = "clip-x1.15." + std::to_string(::getpid()) + "-";
  for (const fs::path& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), "/f");
    EXPECT_TRUE(p.filename().string().starts_with(prefix)) << p;
    EXPECT_TRUE(p.filename().string().ends_with(".part.wav")) << p;
  }
}

TEST(WriterPath, KnowsItsOwnNamesAndTheirStems) {
  struct Case { std::string name; const char* ending; std::optional<std::string_view> stem; };
  // A name counts as a writer's own only as stem, dot, digits, dash, digits, dot, ending. The
  // refused ones each break one part: "12-x" has a letter, "12-" lacks the second number, ".12-3"
  // has an empty stem, and "12-3part.wav" lacks the dot before the ending.
  const Case cases[] = {
      {writer_path("/f/clip-x1.15.wav", "part.wav").filename(), "part.wav", "clip-x1.15"},
      {writer_path("/f/k.conv.wav", "wav").filename(), "wav", "k.conv"},
      {writer_path("/f/.env", "tmp~").filename(), "tmp~", ".env"},
      {"clip.12-3.part.wav", "wav", std::nullopt},  // ends in "part.wav", not in a writer's own and "wav"
      {"clip.wav", "wav", std::nullopt},
      {"clip-x1.15.wav", "wav", std::nullopt},
      {"clip.12-x.part.wav", "part.wav", std::nullopt},
      {"clip.12-.part.wav", "part.wav", std::nullopt},
      {".12-3.part.wav", "part.wav", std::nullopt},
      {"12-3.part.wav", "part.wav", std::nullopt},
      {"clip.12-3part.wav", "part.wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(writer_path_stem(c.name, c.ending), c.stem) << c.name;
}

namespace {

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A writer in a process of its own: a scratch file beside "<dir>/<name>.wav"
// and a scratch folder "<dir>/.<name>.cut-…" holding a file, kept until the
// process is killed or told to end.
class ChildWriter {
 public:
  ChildWriter(const fs::path& dir, const std::string& name) {
    // `ready` carries one byte from the child once its scratches exist. `end` carries nothing: the
    // child waits on it until the parent closes its side.
    int ready[2];
    int end[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(end), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(end[1]);
      {
        // The inner scope ends before _exit, which runs no destructors, so a writer that is told
        // to end still removes its scratches.
        const ScratchFile file(dir / (name + ".wav"), "part.wav");
        const ScratchFolder folder(dir / ("." + name + ".cut-"));
        testing::write_file(folder.path / "ep-01.mp4", "half a cut");
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        // Blocks until the last write end of the pipe is closed; read then returns 0 and the loop
        // ends.
        while (::read(end[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(end[0]);
    char c = 0;
    // Waits for the child's byte, so a test never looks at the folder before both scratches are
    // there.
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the writer did not start";
    ::close(ready[0]);
    tell_ = end[1];
  }
  // Closing the pipe tells the child to finish, and the wait lets it clean up first. After kill()
  // the child has already been reaped, so this waitpid merely fails and returns.
  ~ChildWriter() {
    ::close(tell_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // SIGKILL cannot be caught, so no destructor runs and the scratches stay behind. Waiting for the
  // death matters: by then the system has closed the child's files and let go of its locks.
  void kill() const {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int tell_ = -1;
};

// Goes by the name alone. Whether a matching entry may go is for remove_abandoned to find out.
bool any_writer_scratch(std::string_view name) {
  return writer_path_stem(name, "part.wav") || (name.starts_with(".") && name.find(".cut-") != std::string_view::npos);
}

}  // namespace

TEST(ScratchSweep, TakesWhatAGoneWriterLeftAndKeepsWhatALiveOneHolds) {
  const fs::path dir = testing::temp_dir("scratch");
  // Gone: a writer killed in the middle, and leftovers no writer holds (as
  // after a power cut), one of them named as a writer of this very process.
  ChildWriter killed(dir, "killed");
  killed.kill();
  testing::write_file(dir / "cut.4242-1.part.wav", "half a clip");
  // writer_path only makes up a name and takes no lock. This file bears the id of a running
  // process and must still go, so the id in a name cannot be what decides.
  testing::write_file(writer_path(dir / "mine.wav", "part.wav"), "half a clip");
  testing::write_file(dir / ".cut.cut-Ab12Cd" / "ep-01.mp4", "half a cut");
  // Alive: a writer in another process, and one on another thread of this one.
  ChildWriter other(dir, "other");
  std::promise<void> made;
  std::promise<void> done;
  std::thread thread([&] {
    const ScratchFile file(dir / "thread.wav", "part.wav");
    const ScratchFolder folder(dir / ".thread.cut-");
    made.set_value();
    done.get_future().wait();
  });
  made.get_future().wait();
  testing::write_file(dir / "clip.wav", "a finished clip");
  // Two each from the killed writer, the other process and the thread, three loose leftovers, and
  // the finished clip.
  EXPECT_EQ(names_in(dir).size(), 10u);

  remove_abandoned(dir, any_writer_scratch);
  // The names must be taken before `done` is set, because the thread then leaves its scope and
  // removes its own two scratches.
  std::vector<std::string> left = names_in(dir);
  done.set_value();
  thread.join();
  const auto kept = [&](std::string_view start) {
    return std::count_if(left.begin(), left.end(), [&](const std::string& n) { return n.starts_with(start); });
  };
  EXPECT_EQ(left.size(), 5u);
  for (const char* start : {"other.", ".other.cut-", "thread.", ".thread.cut-", "clip.wav"})
    EXPECT_EQ(kept(start), 1) << start;
  for (const std::string& name : left) {
    if (name.starts_with(".other.cut-")) {
      EXPECT_EQ(testing::read_file(dir / name / "ep-01.mp4"), "half a cut");
    }
  }
}

TEST(ScratchSweep, PassesOverWhatItCannotTakeForAScratch) {
  const fs::path dir = testing::temp_dir("scratch");
  const fs::path outside = testing::temp_dir("outside");
  testing::write_file(outside / "film.mp4", "a film");
  // All three names pass any_writer_scratch, so only the kind of the entry can save them.
  // Following a link would reach a film outside the folder, and opening a pipe can block until
  // someone opens its other end.
  fs::create_symlink(outside / "film.mp4", dir / "link.1-1.part.wav");
  fs::create_directory_symlink(outside, dir / ".link.cut-Ab12Cd");
  ASSERT_EQ(::mkfifo((dir / "pipe.1-2.part.wav").c_str(), 0644), 0);
  remove_abandoned(dir, any_writer_scratch);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".link.cut-Ab12Cd", "link.1-1.part.wav", "pipe.1-2.part.wav"}));
  EXPECT_EQ(testing::read_file(outside / "film.mp4"), "a film");
  // A folder that is missing, or a path that is no folder, must be passed over without an
  // exception.
  remove_abandoned(dir / "missing", any_writer_scratch);
  remove_abandoned(outside / "film.mp4", any_writer_scratch);
}

// ffmpeg and Python open the file they are given and truncate it, and a copy
// overwrites it: each keeps the writer's lock, so no sweep takes it meanwhile.
TEST(ScratchFile, StaysLockedWhileAnotherProgramWritesIntoIt) {
  const fs::path dir = testing::temp_dir("scratch");
  testing::write_file(dir / "source.wav", "made earlier");
  {
    const ScratchFile by_ffmpeg(dir / "a.wav", "part.wav");
    const ScratchFile by_python(dir / "b.wav", "part.wav");
    const ScratchFile by_copy(dir / "c.wav", "part.wav");
    // The scratch file exists from the moment ScratchFile is made, so ffmpeg needs "-y" to write
    // into it, and "-nostdin" keeps it from waiting for an answer.
    ASSERT_TRUE(process::run({ffmpeg::find_tool("ffmpeg"),
                              {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.1", "-f", "wav",
                               by_ffmpeg.path.string()},
                              {},
                              {}})
                    .success());
    ASSERT_TRUE(process::run({"/usr/bin/python3",
                              {"-c",
                               "import sys, wave\nw = wave.open(sys.argv[1], 'wb')\nw.setnchannels(1)\n"
                               "w.setsampwidth(2)\nw.setframerate(16000)\nw.writeframes(bytes(320))\nw.close()",
                               by_python.path.string()},
                              {},
                              {}})
                    .success());
    fs::copy_file(dir / "source.wav", by_copy.path, fs::copy_options::overwrite_existing);

    remove_abandoned(dir, any_writer_scratch);
    for (const ScratchFile* wav : {&by_ffmpeg, &by_python}) {
      ASSERT_TRUE(fs::exists(wav->path)) << wav->path;
      // Python's wave module writes a header of 44 bytes, so a larger file shows that samples came
      // through as well.
      EXPECT_GT(fs::file_size(wav->path), 44u) << wav->path;
    }
    EXPECT_EQ(testing::read_file(by_copy.path), "made earlier");
    // Moves the file away from its scratch name, so the end of the scope has only the other two
    // left to remove, and "c.wav" stays.
    put_in_place(by_copy.path, dir / "c.wav");
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"c.wav", "source.wav"}));
  EXPECT_EQ(testing::read_file(dir / "c.wav"), "made earlier");
}

TEST(FileLock, OneHolderAtATimeAndNoFileAfter) {
  const fs::path file = testing::temp_dir() / "clip.lock";
  {
    auto held = FileLock::try_take(file);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(file));
    // An empty result means that someone else holds the lock; a lock file that cannot be made
    // throws instead, as the missing folder below shows.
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
    // `t` is captured by value because the loop changes it while the threads run. Odd threads
    // write the JSON file and even ones the SRT file.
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
  // The JSON name is lower case and matched exactly, while tool_display gives the capitalised form
  // for people.
  EXPECT_EQ(json::read<Tool>("\"transcribe\""), Tool::Transcribe);
  EXPECT_THROW(json::read<Tool>("\"Transcribe\""), Error);
  EXPECT_THROW(json::read<Tool>("3"), Error);
  EXPECT_EQ(tool_display(Tool::Imported), "Imported");
  json::Ordered j = Tool::Publish;
  EXPECT_EQ(j.dump(), "\"publish\"");
}

// A clock that counts from the start of the machine would fall far below this bound.
TEST(Clock, NowIsUnixSeconds) { EXPECT_GT(now(), 1700000000u); }

}  // namespace varnelle
