/*
 * Checks the engine that voices lines through a VoxCPM2 server process on this computer. say()
 * starts the server when none runs, waits for its ready message, then sends a JSON line per
 * request and takes the reply with the same id; the server stays up for later lines. Most tests
 * put a shell script in the interpreter's place, the install tests also fake uv, and the last ones
 * run the real server program with a stub model. The server and the install directory are shared
 * by the whole process, so every fixture stops the one and clears the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/engines/voice/voxcpm.hpp"
#include "core/engines/voice/voxcpm_local.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::voxcpm_local {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engines::SpeakError;
using fakes::ScopedEnv;
using fakes::slurp;
using fakes::write_program;

// What say() ended with: "done", "paused", or the failure's kind and text.
std::string said(std::string_view text, std::optional<std::string> description = std::nullopt,
                 std::stop_token stop = {}, const fs::path& out = "/tmp/out.wav") {
  try {
    say(text, description, std::nullopt, out, stop);
    return "done";
  } catch (const SpeakError& e) {
    // Any kind but LineFailed reads as "stop: " here, so a busy error would not be told apart from
    // a stop.
    return std::string(e.kind() == SpeakError::Kind::LineFailed ? "line: " : "stop: ") + e.message();
  } catch (const Error& e) {
    return e.is_paused() ? "paused" : "error: " + e.text();
  }
}

// Builds the text expected when the server dies: what happened, the last useful line of its log,
// and where the log is.
std::string stopped_text(const std::string& what, const std::string& line) {
  return "VoxCPM2 on this computer failed: " + what + ": " + line + " (the whole log is " + log().string() + ")";
}

// An installed engine whose interpreter is a script, fresh for every test:
// no server of an earlier test is left running.
struct Installed {
  // The log paths are derived from bin, so it has to be the first member.
  fs::path bin = testing::temp_dir("bin");
  fs::path runs = bin / "runs.log";
  fs::path requests = bin / "requests.log";
  fs::path pids = bin / "pids.log";
  ScopedEnv bin_dir{"VARNELLE_BIN_DIR", bin.string()};
  // An empty PATH keeps the system's own uv and python from being found; the scripts set a usable
  // PATH for themselves in head().
  ScopedEnv path{"PATH", testing::temp_dir("empty").string()};

  // The server has to stop before its directory goes. Writing the marker file is what makes the
  // engine count as installed; a test that removes it gets the "not installed" stop.
  Installed() {
    EXPECT_TRUE(stop_idle_server());
    fs::remove_all(dir());
    fs::create_directories(python().parent_path());
    std::ofstream(mark()) << kPin;
  }
  ~Installed() {
    stop_idle_server();
    fs::remove_all(dir());
  }

  // Goes in front of each fake program. It appends the script's own process id to pids.log, so the
  // number of lines there is the number of starts.
  std::string head() const {
    return "PATH=/usr/bin:/bin\nLOG='" + runs.string() + "'\nREQ='" + requests.string() + "'\necho $$ >> '" +
           pids.string() + "'\n";
  }
  void interpreter(const std::string& script) const { write_program(python().parent_path(), "python", head() + script); }
  // A server that says `before` on standard output first, then is ready and
  // answers each request by its text.
  void server(const std::string& on_request, const std::string& before = "") const {
    // The line on standard error lands in the log, where failure messages quote it. Each pattern
    // is matched against the whole JSON request, not only its text, so a word in the description
    // or output path would match as well. The shell takes the first pattern that fits, so
    // on_request has to stand before the catch-all that answers "done".
    interpreter("echo \"server $$ up\" >&2\n" + before +
                "echo '{\"type\":\"ready\"}'\n"
                "while read -r line; do\n"
                "  echo \"$line\" >> \"$REQ\"\n"
                "  id=$(echo \"$line\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/')\n"
                "  case \"$line\" in\n" +
                on_request +
                "  *) echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$id}\";;\n"
                "  esac\n"
                "done\n");
  }
  std::vector<std::string> lines(const fs::path& file) const {
    std::vector<std::string> out;
    // A file not yet written gives an empty list, which lets the pause tests poll for its first
    // line.
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Needs at least one start on record, since back() on an empty list is undefined.
  int last_pid() const { return std::stoi(lines(pids).back()); }
};

// For "late", request 2, the server first sends id 9, an error without an id, the id as the string
// "2" and a line that is not JSON; only the reply with the number 2 may end the wait. The chatter
// before the ready message is skipped in the same way.
TEST(VoxcpmLocalServer, SpeaksByIdAndSkipsRepliesThatAreNotItsOwn) {
  Installed f;
  f.server(
      // Replies of other requests, without an id, or not JSON come first.
      "  *late*) echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$((id+7))}\"; echo '{\"type\":\"error\",\"message\":\"x\"}';"
      " echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":\\\"$id\\\"}\"; echo 'not json';"
      " echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$id}\";;\n"
      "  *bad*) echo \"{\\\"type\\\":\\\"error\\\",\\\"id\\\":$id,\\\"message\\\":\\\"too quiet\\\"}\";;\n"
      "  *mute*) echo \"{\\\"type\\\":\\\"failed\\\",\\\"id\\\":$id}\";;\n",
      "echo 'loading'; echo '{\"type\":\"progress\"}'\n");

  EXPECT_EQ(said("one\ntwo\n", "A calm voice"), "done");
  EXPECT_EQ(said("late"), "done");
  EXPECT_EQ(said("bad"), "line: VoxCPM2 could not speak this line: too quiet");
  EXPECT_EQ(said("mute"), "line: VoxCPM2 could not speak this line: no reason given");
  EXPECT_EQ(said("after"), "done");

  const auto requests = f.lines(f.requests);
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], R"({"clip":null,"description":"A calm voice","id":1,"out":"/tmp/out.wav","text":"one two "})");
  // Lines that failed used up ids too, so the fifth request has id 5.
  EXPECT_EQ(requests[4], R"({"clip":null,"description":null,"id":5,"out":"/tmp/out.wav","text":"after"})");
  EXPECT_EQ(f.lines(f.pids).size(), 1u) << "one server for every line";
  // The program is written out at the start even though the fake interpreter does not run it.
  EXPECT_EQ(slurp(dir() / "voxcpm_local.py"), program_text());
}

// After "bye" the server answers and then exits. The next line does not restart it silently: it
// stops the job and clears the dead server away, and only the line after that starts a new one,
// whose ids begin at 1 again.
TEST(VoxcpmLocalServer, AServerThatEndedIsNoticedAndANewOneStartsAfresh) {
  Installed f;
  f.server("  *bye*) echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$id}\"; exit 0;;\n"
           "  *quit*) exit 0;;\n");
  EXPECT_EQ(said("a"), "done");
  EXPECT_EQ(said("bye"), "done");
  const int first = f.last_pid();
  // The reason quoted is the last line of the log, here the greeting the script wrote to standard
  // error.
  EXPECT_EQ(said("next"), "stop: " + stopped_text("it stopped", "server " + std::to_string(first) + " up"));
  EXPECT_EQ(said("again"), "done");
  const int second = f.last_pid();
  EXPECT_NE(first, second);
  EXPECT_EQ(f.lines(f.requests).back(), R"({"clip":null,"description":null,"id":1,"out":"/tmp/out.wav","text":"again"})");
  EXPECT_EQ(slurp(log()), "server " + std::to_string(second) + " up\n") << "the log is emptied at each start";
  EXPECT_EQ(said("quit"), "stop: " + stopped_text("it stopped", "server " + std::to_string(second) + " up"));
}

// A message sent by the server is passed on as it stands, and an error without one gets a fixed
// text. When the server dies without a word of JSON, the last log line that is not blank is
// quoted, so the " " after "ImportError: torch" is skipped.
TEST(VoxcpmLocalServer, AStartThatFailsLeavesNoServer) {
  struct Case { std::string script; std::string result; };
  const Case cases[] = {
      {"echo '{\"type\":\"error\",\"message\":\"VoxCPM2 could not start: no weights\"}'; exit 1",
       "stop: VoxCPM2 could not start: no weights"},
      {"echo '{\"type\":\"error\"}'; exit 1", "stop: VoxCPM2 could not start."},
      {"echo 'Traceback' >&2; echo 'ImportError: torch' >&2; echo ' ' >&2; exit 1",
       "stop: " + stopped_text("it stopped while loading", "ImportError: torch")},
      {"exit 1", "stop: " + stopped_text("it stopped while loading", "no message")},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that it is gone before the next one is made; two at once would
    // share the same install directory and marker.
    Installed f;
    f.interpreter(c.script);
    EXPECT_EQ(said("hello"), c.result) << c.script;
    EXPECT_TRUE(stop_idle_server());
  }
  Installed f;
  fs::remove(mark());
  EXPECT_EQ(said("hello"),
            "stop: VoxCPM2 is not installed on this computer. Install it in 4 Voice, or choose another engine.");
}

TEST(VoxcpmLocalServer, APauseDuringAStartKillsTheHalfStartedServer) {
  Installed f;
  // exec turns the shell into sleep under the same process id, so the id in pids.log is the
  // process that has to die and no child is left behind.
  f.interpreter("echo '{\"type\":\"loading\"}'; exec sleep 30");
  std::stop_source stop;
  std::chrono::steady_clock::time_point paused_at;
  std::thread pauser([&] {
    // Paused once the server is under way, however slowly it starts.
    testing::within(varnelle::testing::hang_bound(), [&] { return !f.lines(f.pids).empty(); });
    // The id is written before the loading message, so this gives say() time to be waiting for the
    // ready message when the pause comes.
    std::this_thread::sleep_for(100ms);
    paused_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_EQ(said("hello", std::nullopt, stop.get_token()), "paused");
  pauser.join();
  // Reading paused_at is sound only after join(), since the other thread writes it.
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, testing::kPauseBound);
  EXPECT_TRUE(fakes::becomes_gone(f.last_pid()));
  EXPECT_TRUE(stop_idle_server()) << "the lock is free again";
}

// The paused request has id 1 and its answer comes about half a second later, while "next" waits
// for id 2. Matching by id drops the late answer, so the server need not be killed and its loaded
// model is kept.
TEST(VoxcpmLocalServer, APauseAfterTheRequestKeepsTheServerAndItsLateReplyIsSkipped) {
  Installed f;
  f.server("  *slow*) sleep 0.5; echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$id}\";;\n");
  std::stop_source stop;
  std::thread pauser([&] {
    // Paused once the server has the request, however slowly it starts.
    testing::within(varnelle::testing::hang_bound(), [&] { return !f.lines(f.requests).empty(); });
    stop.request_stop();
  });
  EXPECT_EQ(said("slow", std::nullopt, stop.get_token()), "paused");
  pauser.join();
  const int pid = f.last_pid();
  EXPECT_FALSE(fakes::gone(pid));
  EXPECT_EQ(said("next"), "done");
  EXPECT_EQ(f.lines(f.requests).back(), R"({"clip":null,"description":null,"id":2,"out":"/tmp/out.wav","text":"next"})");
  EXPECT_EQ(f.lines(f.pids).size(), 1u);
}

// update() must not cut off a line that is being voiced, so it stops the server only when no
// request is running. The first call meets the 0.6 s request about 200 ms in and leaves the
// process alive; the second finds it idle and ends it.
TEST(VoxcpmLocalServer, UpdateStopsAnIdleServerAndLeavesABusyOne) {
  Installed f;
  write_program(f.bin, "uv", f.head());
  f.server("  *slow*) sleep 0.6; echo \"{\\\"type\\\":\\\"done\\\",\\\"id\\\":$id}\";;\n");
  // Starts the server beforehand, so that the 200 ms below are spent inside the slow request and
  // not in the start.
  EXPECT_EQ(said("warm up"), "done");
  // Taken before update(), whose download step also runs the fake interpreter and adds a further
  // id to pids.log.
  const int busy = f.last_pid();
  std::string slow_result;
  std::thread line([&] { slow_result = said("slow"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(update().installed);
  line.join();
  EXPECT_EQ(slow_result, "done");
  EXPECT_FALSE(fakes::gone(busy)) << "a line was being voiced";

  EXPECT_TRUE(update().installed);
  EXPECT_TRUE(fakes::becomes_gone(busy)) << "idle, so stopped";
  EXPECT_EQ(slurp(mark()), kPin);
}

// ---- install and update ----------------------------------------------------

struct Tools {
  // Used for its folders, logs and environment; the constructor then deletes the install it made,
  // so each test begins with nothing installed.
  Installed f;
  Tools() { fs::remove_all(dir()); }
  // Logs its arguments and HF_HOME, then runs the extra script, whose exit status decides whether
  // the step succeeds.
  void uv(const std::string& script = "") const {
    write_program(f.bin, "uv", f.head() + "echo \"uv $* HF_HOME=$HF_HOME\" >> \"$LOG\"\n" + script);
  }
  void python(const std::string& script = "") const {
    // The fake uv makes no environment, so the interpreter's folder has to be made here for the
    // download step to find it.
    fs::create_directories(voxcpm_local::python().parent_path());
    f.interpreter("echo \"python $* HF_HOME=$HF_HOME\" >> \"$LOG\"\n" + script);
  }
};

TEST(VoxcpmLocalInstall, StatusCreatesNothing) {
  Tools t;
  EXPECT_EQ(json::compact(json::Ordered(status())),
            R"({"installed":false,"dir":")" + (testing::home() / ".varnelle/voxcpm-local").string() + "\"}");
  // The fixture had deleted the directory, so status() would be the one to have made it.
  EXPECT_FALSE(fs::exists(dir()));
}

// Three steps in order: make the environment, install the pinned package, download the model. All
// get HF_HOME inside the install directory. The marker comes last because its presence alone means
// "installed", and a broken install must not look complete.
TEST(VoxcpmLocalInstall, RunsTheStepsWithTheCacheAndWritesTheMarkerLast) {
  Tools t;
  t.uv();
  // A marker already there during the download adds a line to the log and breaks the exact
  // comparison below. The closing true is needed because the test fails when the marker is absent,
  // and that status would fail the step.
  t.python("[ -e '" + mark().string() + "' ] && echo 'marker too early' >> \"$LOG\"; true");
  EXPECT_TRUE(install().installed);
  const std::string d = dir().string();
  const std::string hf = " HF_HOME=" + d + "/hf\n";
  const std::string download =
      "python -c from huggingface_hub import snapshot_download; snapshot_download('openbmb/VoxCPM2')" + hf;
  EXPECT_EQ(slurp(t.f.runs), "uv venv --quiet --allow-existing --python 3.12 " + d + "/venv" + hf +
                                 "uv pip install --quiet --torch-backend auto --python " + d +
                                 "/venv/bin/python voxcpm==2.0.3" + hf + download);
  EXPECT_EQ(slurp(mark()), "voxcpm==2.0.3");

  fs::remove(t.f.runs);
  // Replaces the script that looks for the marker, which is rightly there during an update.
  t.python();
  EXPECT_TRUE(update().installed);
  // An update makes no environment, and it asks for the package without the pinned version.
  EXPECT_EQ(slurp(t.f.runs), "uv pip install --quiet --upgrade --torch-backend auto --python " + d +
                                 "/venv/bin/python voxcpm" + hf + download);
  EXPECT_EQ(slurp(mark()), "voxcpm==2.0.3") << "an update leaves the marker";
}

// The uv script fails only when its first argument is pip, so making the environment still
// succeeds and the second step is the one named. Only standard error is quoted: "Resolved" is left
// out, and the blank last line is passed over.
TEST(VoxcpmLocalInstall, AFailedStepNamesItselfAndLeavesNoMarker) {
  struct Case { const char* uv; const char* python; const char* text; };
  const Case cases[] = {
      {"exit 2", "", "Making the Python environment failed: no reason given"},
      {"[ \"$1\" = pip ] && { echo 'Resolved'; printf 'error: no wheel\\n \\n' >&2; exit 1; }; true", "",
       "Installing VoxCPM2 failed: error: no wheel"},
      {"true", "echo 'fetching'; echo 'HTTP 503' >&2; exit 1", "Downloading the VoxCPM2 model failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    Tools t;
    t.uv(c.uv);
    t.python(c.python);
    EXPECT_EQ(testing::error_text([] { install(); }), c.text) << c.uv;
    EXPECT_FALSE(fs::exists(mark())) << c.uv;
  }
  // An update of nothing installs.
  Tools t;
  t.uv();
  t.python();
  EXPECT_TRUE(update().installed);
  EXPECT_NE(slurp(t.f.runs).find("voxcpm==2.0.3"), std::string::npos);
}

// ---- the real server program, with a stand-in for the model -----------------

// The installed engine running the real server program on the system's Python.
struct RealProgram {
  // Comes first because it sets up the install directory that the constructor body then changes.
  Installed f;
  fs::path calls = testing::temp_dir("calls") / "calls.log";
  // Four parents up from this file is the tests folder, so Python finds the stub model in
  // tests/fakes/python before any installed package.
  ScopedEnv python_path{"PYTHONPATH",
                        (fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "fakes" / "python")
                            .string()};
  ScopedEnv stub_log{"STUB_LOG", calls.string()};
  // Keeps Python from writing __pycache__ folders into the source tree.
  ScopedEnv no_bytecode{"PYTHONDONTWRITEBYTECODE", "1"};
  ScopedEnv voices{"VARNELLE_VOXCPM_VOICES", (testing::temp_dir("voices") / "saved").string()};

  // A symlink cannot be made over an existing file, so whatever stands at the interpreter's path
  // is removed first.
  RealProgram() {
    fs::remove(python());
    fs::create_symlink("/usr/bin/python3", python());
  }
};

// The first line of a new voice costs two generate calls, one for the sample clip and one for the
// line cloned from it; the second line costs one. The model is loaded a single time, so the stub
// logs four calls in all.
TEST(VoxcpmLocalProgram, RendersAVoiceOnceThenClonesEveryLineFromIt) {
  RealProgram program;
  const Installed& f = program.f;
  const fs::path& calls = program.calls;

  voxcpm::VoxCpm engine(true);
  const std::string first = engine.speak("line\none", "design:A calm voice", 0, 1.0f, {});
  const std::string second = engine.speak("line two", "design:A calm voice", 0, 1.0f, {});
  ASSERT_GE(first.size(), 44u);
  EXPECT_EQ(first.substr(0, 4), "RIFF");
  // Bytes 24 to 27 of a WAV header hold the sample rate in little-endian order, and 0x3E80 is
  // 16000. The length 4 is given because the bytes include zeros, which would end a C string
  // early.
  EXPECT_EQ(first.substr(24, 4), std::string("\x80\x3E\0\0", 4)) << "16 kHz, as the model wrote it";
  EXPECT_EQ(first.size(), 44u + 4000 * 2);
  EXPECT_EQ(first, second);

  // The clip is named by the first 16 hex digits of the SHA-256 of the description, without its
  // "design:" prefix.
  const fs::path clip = voxcpm::voices_dir() / (digest::sha256_hex("A calm voice").substr(0, 16) + ".wav");
  EXPECT_TRUE(fs::is_regular_file(clip));
  const std::string d = dir().string();
  std::vector<json::Value> logged;
  for (const auto& line : f.lines(calls)) logged.push_back(json::parse(line));
  const std::vector<json::Value> want = {
      {{"call", "load"}, {"hf_home", d + "/hf"}, {"load_denoiser", false}, {"name", "openbmb/VoxCPM2"}, {"offline", "1"}},
      {{"call", "generate"}, {"cfg", 2.0}, {"clip", nullptr}, {"steps", 10},
       {"text", "(A calm voice)" + std::string(voxcpm::kDesignSentence)}},
      {{"call", "generate"}, {"cfg", 2.0}, {"clip", clip.string()}, {"steps", 10}, {"text", "line one"}},
      {{"call", "generate"}, {"cfg", 2.0}, {"clip", clip.string()}, {"steps", 10}, {"text", "line two"}},
  };
  EXPECT_EQ(logged, want);
  // The server's standard output carries the answers, so anything the model prints has to be sent
  // to the log instead.
  const std::string log_text = slurp(log());
  EXPECT_NE(log_text.find("loading the stub model"), std::string::npos);
  EXPECT_NE(log_text.find("this goes to the log, not the answers"), std::string::npos);

  try {
    engine.speak("#fail here", "design:A calm voice", 0, 1.0f, {});
    ADD_FAILURE() << "spoke";
  } catch (const SpeakError& e) {
    EXPECT_EQ(e.kind(), SpeakError::Kind::LineFailed);
    EXPECT_EQ(e.message(), "VoxCPM2 could not speak this line: the stub was told to fail");
  }
}

// Rendering a new voice also clears part files left by killed renders. The first file is just a
// leftover under a part name; the second belongs to a ScratchFile still alive in this test and
// must survive.
TEST(VoxcpmLocalProgram, AVoiceMadeAfterAKilledOneRemovesItsPartAndKeepsOnesAtWork) {
  RealProgram program;
  fs::create_directories(voxcpm::voices_dir());
  const fs::path gone = voxcpm::voices_dir() / "0123456789abcdef.4242-1.part.wav";
  testing::write_file(gone, "RIFF");
  const ScratchFile making(voxcpm::voices_dir() / "fedcba9876543210.wav", "part.wav");  // another job's, at work

  voxcpm::VoxCpm engine(true);
  EXPECT_GE(engine.speak("line one", "design:A calm voice", 0, 1.0f, {}).size(), 44u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(making.path));
}

}  // namespace
}  // namespace varnelle::voxcpm_local
