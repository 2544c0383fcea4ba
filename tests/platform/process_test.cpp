/*
 * Drives the process layer with small shell scripts and checks what comes back: text, exit status,
 * errors, and which processes are left alive. A Command built by sh() goes either to run(), which
 * covers a whole life in one call, or to Child::start(), whose child is then read, written to and
 * waited for step by step. Stops arrive through a std::stop_source, often from a second thread,
 * and surface as an Error. Tests of killing start a child with a grandchild and follow both by
 * pid. The ffmpeg test does its work inside a separate host process, since that process must
 * itself die.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "base/error.hpp"
#include "core/media/helpers.hpp"
#include "fakes/fake_program.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::becomes_gone;
using fakes::gone;

// The script travels as one argument after -c, so only the shell parses it and no quoting is
// needed on the way.
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

TEST(PausableProcess, ReportsOutputsAndHowItEnded) {
  struct Case {
    const char* script;
    // Each row sets one of the two and leaves the other empty, because a process either exits with
    // a code or is ended by a signal.
    std::optional<int> code, signal;
    const char* out;
    const char* err;
    const char* status;
  };
  // In the third row $$ is the shell's own pid, so it signals itself. In the last, byte 0xFF is
  // not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, {}, "out\n", "err\n", "exit status: 3"},
      {"printf 'a\\nb'", 0, {}, "a\nb", "", "exit status: 0"},
      {"kill -TERM $$", {}, SIGTERM, "", "", "signal: 15 (SIGTERM)"},
      {"printf 'ok\\377\\n'", 0, {}, "ok\xEF\xBF\xBD\n", "", "exit status: 0"},
  };
  for (const auto& c : cases) {
    Output o = run(sh(c.script));
    EXPECT_EQ(o.exit_code, c.code) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
    EXPECT_EQ(o.status_text(), c.status) << c.script;
    // An empty optional never equals 0, so the row ended by SIGTERM expects success() to be false.
    EXPECT_EQ(o.success(), c.code == 0) << c.script;
  }
}

TEST(PausableProcess, SetsAndRemovesEnvironmentAndWorkingFolder) {
  // Set in the test's own environment first, since a variable the child would not have inherited
  // could not show that nullopt removes it.
  setenv("VARNELLE_TEST_GONE", "still here", 1);
  // ${NAME-unset} gives "unset" only when the variable does not exist. A variable merely emptied
  // would print nothing between the bars and fail the test.
  Command cmd = sh("printf '%s|%s|%s' \"$VARNELLE_TEST_SET\" \"${VARNELLE_TEST_GONE-unset}\" \"$PWD\"");
  cmd.env["VARNELLE_TEST_SET"] = "a value";
  cmd.env["VARNELLE_TEST_GONE"] = std::nullopt;
  cmd.cwd = "/tmp";
  EXPECT_EQ(run(cmd).out, "a value|unset|/tmp");
  unsetenv("VARNELLE_TEST_GONE");
}

TEST(PausableProcess, StandardInputIsEmptyForRunAndPipedForChild) {
  // cat returns at once only if its input is already at its end; an input left open would hang
  // here.
  EXPECT_EQ(run(sh("cat; echo end")).out, "end\n");
  Child child = Child::start(sh("read line; echo \"got $line\""));
  child.write_stdin("hello\n");
  child.close_stdin();
  EXPECT_EQ(child.wait().out, "got hello\n");
}

TEST(PausableProcess, AProgramThatCannotStartIsAnIoError) {
  const fs::path dir = testing::temp_dir("start");
  // A file made by ofstream has no execute permission, so starting it fails with EACCES (13),
  // while the missing paths give ENOENT (2).
  std::ofstream(dir / "not-a-program") << "echo hi\n";
  struct Case {
    const char* name;
    Command cmd;
    const char* text;
  };
  const Case cases[] = {
      {"missing program", {"/nonexistent/program", {}, {}, {}}, "No such file or directory (os error 2)"},
      {"not executable", {dir / "not-a-program", {}, {}, {}}, "Permission denied (os error 13)"},
      {"missing working folder", {"/bin/true", {}, {}, dir / "gone"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    try {
      run(c.cmd);
      // ADD_FAILURE records the failure and lets the loop go on; FAIL would return and skip the
      // remaining rows.
      ADD_FAILURE() << c.name << ": started";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::Io) << c.name;
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
  }
}

// If the parent read standard output to its end before turning to standard error, the child would
// stall on a full pipe and never reach its echo. Both streams have to be drained together.
TEST(PausableProcess, ChattyStandardErrorNeverBlocksTheChild) {
  // Far more than a pipe holds, before anything reaches standard output.
  Output o = run(sh("head -c 1000000 /dev/zero | tr '\\0' x >&2; echo done"));
  EXPECT_EQ(o.err.size(), 1000000u);
  EXPECT_EQ(o.out, "done\n");
}

TEST(PausableProcess, HandsOutLinesAsTheyCome) {
  Child child = Child::start(sh("echo one; echo two >&2; printf 'three'"));
  EXPECT_EQ(child.read_line(), "one");
  std::vector<std::string> outs, errs;
  // The callbacks receive only what read_line has not handed out yet, so "one" is absent from outs
  // although o.out still holds it. "three" has no newline and counts as a line once the output
  // ends.
  Output o = child.wait({}, [&](std::string_view l) { outs.emplace_back(l); },
                        [&](std::string_view l) { errs.emplace_back(l); });
  EXPECT_EQ(outs, std::vector<std::string>{"three"});
  EXPECT_EQ(errs, std::vector<std::string>{"two"});
  EXPECT_EQ(o.out, "one\nthree");
  EXPECT_EQ(child.read_line(), std::nullopt);
}

TEST(PausableProcess, HandsOutRawStandardOutputInChunksAsItComes) {
  // Bytes that are no UTF-8, more than a pipe holds, in two writes with a pause between.
  Command cmd = sh("head -c 70000 /dev/zero | tr '\\0' '\\377'; echo chat >&2; sleep 0.05; printf 'ab'");
  cmd.raw_out = true;
  Child child = Child::start(cmd);
  std::vector<std::size_t> sizes;
  std::size_t bad = 0;
  // An empty chunk means the end of the output, so it doubles as the loop's exit.
  for (std::string chunk; !(chunk = child.read_out(1600)).empty();) {
    sizes.push_back(chunk.size());
    bad += static_cast<std::size_t>(std::count_if(chunk.begin(), chunk.end(), [](char c) { return c != '\xFF'; }));
  }
  // 70000 + 2 bytes in chunks of 1600 make 43 full ones (68800 bytes) and a last one of 1202. When
  // the pause begins the last chunk has only 1200 bytes, so read_out must wait for more instead of
  // returning early. The assertion also guards sizes.back() below.
  ASSERT_EQ(sizes.size(), 44u);
  EXPECT_EQ(sizes.back(), 70002u - 43 * 1600) << "only the last chunk is short";
  EXPECT_EQ(bad, 2u) << "the closing \"ab\"";
  Output o = child.wait();
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.err, "chat\n");
  EXPECT_EQ(o.out, "") << "what was handed out is not kept";
}

// A child that ends without reading its input is judged by what it said and
// how it ended, not by the write that found nobody reading. The write comes
// only once the child has surely ended, and it is larger than a pipe holds,
// so it cannot slip into the pipe before the child is gone.
TEST(PausableProcess, AChildThatStoppedReadingEndsTheWritingNotTheCall) {
  struct Case { const char* name; const char* script; int code; std::string out; std::string reason; };
  // "exec 0<&-" closes the shell's own standard input, so nothing can read what is written. The
  // first row has no standard error, and reason() then takes its text from standard output.
  const Case cases[] = {
      {"answers and exits", "exec 0<&-; echo answer", 0, "answer\n", "answer"},
      {"fails before reading", "exec 0<&-; echo 'no models here' >&2; exit 3", 3, "", "no models here"},
  };
  const std::string big(1 << 20, 'x');
  for (const auto& c : cases) {
    Child child = Child::start(sh(c.script));
    ASSERT_TRUE(fakes::becomes_gone(child.pid())) << c.name;
    EXPECT_FALSE(child.write_stdin(big)) << c.name;
    EXPECT_FALSE(child.write_stdin("more")) << c.name << ": the input stays closed";
    Output o = child.wait();
    EXPECT_EQ(o.exit_code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.reason(), c.reason) << c.name;
  }
}

// A child that started a grandchild; both sleep far beyond any test.
struct Family {
  // Owns the process: destroying it kills the family. The grandchild is a bare pid, which the test
  // can look up but cannot wait for.
  Child child;
  int grandchild;
};
Family start_family() {
  // $! is the pid of the background sleep, printed as the first line for start_family to parse.
  // The second sleep keeps the child itself alive.
  Child child = Child::start(sh("sleep 30 & echo $!; sleep 30"));
  auto line = child.read_line();
  return Family{std::move(child), std::stoi(line.value())};
}

TEST(PausableProcess, AStopKillsTheWholeFamilyAtOnce) {
  for (bool through_run : {false, true}) {
    std::stop_source stop;
    int child_pid = 0, grandchild = 0;
    // Written by the pauser thread and read by the test, hence atomic. It is stored before
    // request_stop(), so it is set by the time the stop can be noticed.
    std::atomic<std::chrono::steady_clock::time_point> asked{};
    std::jthread pauser([&] {
      std::this_thread::sleep_for(100ms);
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    try {
      if (through_run) {
        run(sh("sleep 30 & sleep 30"), stop.get_token());
      } else {
        Family f = start_family();
        child_pid = f.child.pid();
        grandchild = f.grandchild;
        f.child.wait(stop.get_token());
      }
      FAIL() << "not stopped";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is_paused());
    }
    auto latency = std::chrono::steady_clock::now() - asked.load();
    // The children sleep 30 s; how fast a stop really is, is measured by bench/process_bench.
    EXPECT_LT(latency, testing::scaled(10s)) << "through run: " << through_run;
    // run() reveals no pids, so only the pass with a Family can look for survivors.
    if (!through_run) {
      // The child must be gone by the time the error is caught. The grandchild is not ours to reap
      // and may take a moment longer, so it is polled for.
      EXPECT_TRUE(gone(child_pid));
      EXPECT_TRUE(becomes_gone(grandchild));
    }
  }
}

TEST(PausableProcess, AStopAlreadyRequestedKillsBeforeReading) {
  std::stop_source stop;
  stop.request_stop();
  Family f = start_family();
  // f is still in scope, so its destructor has not run and the grandchild's end is due to the stop
  // alone.
  EXPECT_THROW(f.child.read_line(stop.get_token()), Error);
  EXPECT_TRUE(becomes_gone(f.grandchild));
  Family g = start_family();
  EXPECT_THROW(g.child.read_out(1600, stop.get_token()), Error);
  EXPECT_TRUE(becomes_gone(g.grandchild));
}

TEST(PausableProcess, AChildThatFinishedKeepsItsResultAgainstALateStop) {
  Child child = Child::start(sh("echo done"));
  EXPECT_TRUE(becomes_gone(child.pid()));  // exited, not yet reaped
  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped, yet wait() returns the result: a stop only cuts short a child
  // that is still running.
  Output o = child.wait(stop.get_token());
  EXPECT_EQ(o.out, "done\n");
  EXPECT_TRUE(o.success());
}

TEST(PausableProcess, DroppingAChildKillsItsFamily) {
  int child_pid, grandchild;
  {
    // The pids are copied out because f is destroyed at the closing brace, with no wait() or stop
    // before it.
    Family f = start_family();
    child_pid = f.child.pid();
    grandchild = f.grandchild;
  }
  EXPECT_TRUE(gone(child_pid));
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(PausableProcess, RawOutputComesBackByteForByte) {
  Command cmd = sh("printf '\\377\\330\\000\\r\\n\\303'");
  // Three of the six bytes are invalid UTF-8 and grow to three bytes each: 3 * 3 + 3 = 12. The
  // length is given because the literal contains a NUL, where a plain C string would end.
  EXPECT_EQ(run(cmd).out, std::string("\xEF\xBF\xBD\xEF\xBF\xBD\0\r\n\xEF\xBF\xBD", 12));
  cmd.raw_out = true;
  const std::string bytes("\xFF\xD8\0\r\n\xC3", 6);
  EXPECT_EQ(run(cmd).out, bytes);
  Child child = Child::start(cmd);
  EXPECT_EQ(child.wait().out, bytes);

  // Far more than one read, arriving in pieces of any size.
  const auto file = testing::temp_dir("raw") / "noise.bin";
  std::string noise(300'000, '\0');
  // The values run from 0 to 250 and repeat every 251 bytes, a length that does not line up with
  // power-of-two buffers, so a lost or swapped block changes the result.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
  std::ofstream(file, std::ios::binary) << noise;
  Output o = run(Command{"/bin/cat", {file.string()}, {}, {}, true});
  // Compared inside EXPECT_TRUE so that a failure prints the size, not 300,000 bytes of noise.
  EXPECT_TRUE(o.out == noise) << o.out.size();
}

TEST(PausableProcess, StandardErrorIntoAFileIsEmptiedAtEachStart) {
  const auto log = testing::temp_dir("errfile") / "child.log";
  std::ofstream(log) << "an older run's words\n";
  Command cmd = sh("echo said; echo complained >&2");
  cmd.err_file = log;
  Output o = run(cmd);
  EXPECT_EQ(o.out, "said\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(fakes::slurp(log), "complained\n");

  // The log's folder does not exist, and starting must fail rather than run the child without its
  // log.
  cmd.err_file = testing::temp_dir("errfile") / "no-such-folder" / "child.log";
  EXPECT_THROW(Child::start(cmd), Error);
}

TEST(PausableProcess, AStopDuringALeavingReadKeepsTheChildAndItsHalfLine) {
  // Half a line now, the rest once the parent writes.
  Child child = Child::start(sh("printf 'first '; read go; echo \"half $go\"; read go; echo done"));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // Unlike read_line, this read throws on a stop without killing the child. The "first " already
  // received is kept, and the next call joins it to "half one".
  EXPECT_THROW(child.read_line_leaving(stop.get_token()), Error);
  stopper.join();
  EXPECT_FALSE(gone(child.pid()));
  child.write_stdin("one\n");
  EXPECT_EQ(child.read_line_leaving({}), "first half one");
  child.write_stdin("two\n");
  EXPECT_EQ(child.read_line_leaving({}), "done");
  EXPECT_EQ(child.read_line_leaving({}), std::nullopt);
}

// On Linux a parent-death signal set with PR_SET_PDEATHSIG fires when the starting thread ends,
// not the whole process, so a child started from a short-lived thread could die too early.
TEST(ConcurrentProcess, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    child.emplace(Child::start(sh("read line; echo \"still here $line\"")));
  }).join();
  // join() returns before the kernel is done with the thread; anything its
  // end sends to the child has gone out once the thread's entry is gone.
  EXPECT_TRUE(testing::within(testing::hang_bound(), [&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }));
  child->write_stdin("after\n");
  Output o = child->wait();
  EXPECT_EQ(o.out, "still here after\n");
  EXPECT_TRUE(o.success()) << o.status_text();
}

// Ten minutes of ffmpeg at the pace of real time, writing `out`.
Command long_ffmpeg(const fs::path& out) {
  // The output path must stay the last argument: the quitting case below reads it back with
  // args.back(), and the final check finds ffmpeg by that path.
  return Command{ffmpeg::find_tool("ffmpeg"),
                 {"-nostdin", "-v", "error", "-y", "-re", "-f", "lavfi", "-i", "sine=duration=600", out.string()},
                 {},
                 {}};
}

TEST(ProcessLife, NoChildOutlivesTheStudio) {
  struct Case {
    const char* name;
    bool quits;
    std::function<void(const Command&)> work;
  };
  // The static optionals keep the Child from being destroyed when the lambda returns, which would
  // kill ffmpeg by the ordinary route. _exit runs no destructors either, so ffmpeg has to end
  // without any clean-up by its parent.
  const Case cases[] = {
      {"killed while it waits for ffmpeg", false, [](const Command& ffmpeg) { run(ffmpeg); }},
      {"killed after the thread that started ffmpeg has ended", false,
       [](const Command& ffmpeg) {
         static std::optional<Child> kept;
         std::thread([&] { kept.emplace(Child::start(ffmpeg)); }).join();
       }},
      {"quits while ffmpeg runs", true,
       [](const Command& ffmpeg) {
         static std::optional<Child> kept;
         kept.emplace(Child::start(ffmpeg));
         testing::within(testing::hang_bound(), [&] { return fs::exists(ffmpeg.args.back()); });
         ::_exit(0);
       }},
  };
  for (const auto& c : cases) {
    const fs::path out = testing::temp_dir("life") / "out.wav";
    const Command ffmpeg = long_ffmpeg(out);
    testing::Host studio([&] { c.work(ffmpeg); });
    // Without proof that ffmpeg ran, the last check would pass simply because there was never a
    // process to find.
    ASSERT_TRUE(testing::within(testing::hang_bound(), [&] { return fs::exists(out); })) << c.name << ": ffmpeg never started";
    if (c.quits) studio.wait();
    else studio.kill();
    EXPECT_TRUE(testing::within(testing::scaled(10s), [&] { return !testing::any_process_naming(out.string()); })) << c.name;
  }
}

TEST(ProcessText, FindsTheLastLineWithText) {
  // The line is trimmed on both sides, the carriage return included, and lines of only white space
  // are passed over. Text with no other kind of line gives nullopt, not an empty string.
  EXPECT_EQ(last_nonempty_line("first\n  last one \r\n\n  \n"), "last one");
  EXPECT_EQ(last_nonempty_line("only"), "only");
  EXPECT_EQ(last_nonempty_line(" \n\r\n"), std::nullopt);
  EXPECT_EQ(last_nonempty_line(""), std::nullopt);
}

}  // namespace
}  // namespace varnelle::process
