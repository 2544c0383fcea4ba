/*
 * Drives the offline add-on's install, update and requests through real child processes, with
 * shell scripts standing in for uv, Homebrew and the Python interpreter. The scripts append a line
 * to a log as they run, so a case calls the add-on code and then compares the log, the marker file
 * and the error text with what it expects. A later group swaps the fake interpreter for the
 * system's Python and runs the real add-on program against stub models. The cases share the add-on
 * folder under the test home and the process environment, so the fixture has to be constructed
 * before anything touches either.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/error.hpp"
#include "core/addons/addons.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::addons {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using testing::error_text;
using fakes::slurp;
using fakes::write_program;

// Fake uv and interpreter in a helper folder; every run is logged as one line.
struct Fakes {
  // Declared first because the log and the environment override below are built from it; members
  // initialise in declaration order.
  fs::path bin = testing::temp_dir("bin");
  fs::path log = bin / "runs.log";
  ScopedEnv bin_dir{"VARNELLE_BIN_DIR", bin.string()};
  // An empty folder as PATH keeps a uv or brew installed on the machine from being found in place
  // of the fakes.
  ScopedEnv path{"PATH", testing::temp_dir("empty").string()};

  // Every fixture starts without an add-on, also when one process runs many tests.
  Fakes() { fs::remove_all(home()); }

  // The scripts inherit the empty PATH set above, so they need their own before they can call
  // sleep, touch or chmod.
  std::string logging() const { return "PATH=/usr/bin:/bin\nLOG='" + log.string() + "'\n"; }

  // The run is logged before `script` gets a chance to exit, so failing runs show up in the log
  // too. The script's last command decides the exit status; with no script that is the successful
  // echo.
  void uv(const std::string& script = "") const {
    write_program(bin, "uv", logging() + "echo \"uv $*\" >> \"$LOG\"\n" + script);
  }
  // The environment's interpreter: logs its arguments, the model caches and
  // the request it reads, then runs `script`.
  void interpreter(const std::string& script) const {
    // The fake uv builds no environment, so the interpreter's folder has to be made here. When
    // nothing is sent on standard input, `read` leaves the request empty and the line is still
    // logged, ending in "request=".
    fs::create_directories(python().parent_path());
    write_program(python().parent_path(), "python",
                  logging() + "read -r request\n"
                  "echo \"python $* HF_HOME=$HF_HOME TORCH_HOME=$TORCH_HOME request=$request\" >> \"$LOG\"\n" +
                      script);
  }
  // Writes the marker and nothing else: there is no interpreter and no addons.py until a case or
  // the code under test puts them there.
  void installed() const {
    fs::create_directories(dir());
    std::ofstream(mark()) << "";
  }
  std::string runs() const { return slurp(log); }
};

// One complete shell command, so a case can append more to it, as in "; exit 1".
const char* kResult = "echo '{\"type\": \"result\", \"value\": {}}'";

// ---- the add-on's home and status -----------------------------------------

TEST(AddonHome, FollowsHomeThenUserProfile) {
  // An empty optional stands for a variable that is not set. The last case shows the difference:
  // an empty HOME still counts as set, so the profile is not consulted and the result is the
  // relative ".varnelle".
  struct Case { std::optional<std::string> home, profile; fs::path want; };
  const Case cases[] = {
      {"/users/ana", "/profiles/ana", "/users/ana/.varnelle"},
      {std::nullopt, "/profiles/ana", "/profiles/ana/.varnelle"},
      {std::nullopt, std::nullopt, ".varnelle"},
      {"", "/profiles/ana", ".varnelle"},
  };
  for (const auto& c : cases) {
    ScopedEnv home_var("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(home(), c.want);
    EXPECT_EQ(dir(), c.want / "offline-addon");
    EXPECT_EQ(python(), c.want / "offline-addon/venv/bin/python");
    EXPECT_EQ(mark(), c.want / "offline-addon/installed");
  }
}

TEST(AddonHome, StatusIsTheMarkerFileAlone) {
  // There is no fixture here to clear the folder, so a marker left by an earlier case in the same
  // process has to be removed by hand.
  fs::remove_all(home());
  EXPECT_FALSE(status().installed);
  fs::create_directories(mark());  // a folder does not count
  EXPECT_FALSE(status().installed);
  // The folder must go before a file can take its name. Its parent stays behind, which the stream
  // on the next line needs because it creates no folders.
  fs::remove(mark());
  std::ofstream(mark()) << "";
  EXPECT_TRUE(status().installed);
  // The ordered form keeps "installed" ahead of "dir"; sorted keys would put "dir" first.
  EXPECT_EQ(json::compact(json::Ordered(status())),
            R"({"installed":true,"dir":")" + (testing::home() / ".varnelle/offline-addon").string() + "\"}");
}

// ---- install and update -------------------------------------------------

TEST(AddonInstall, RunsTheStepsAndWritesTheMarkerLast) {
  Fakes f;
  f.uv();
  f.interpreter(kResult);
  Status s = install();
  EXPECT_TRUE(s.installed);
  const std::string d = dir().string();
  // Comparing the whole log fixes the order: environment, packages, then the program that fetches
  // the models. Both model caches point inside the add-on's folder, and the packages are pinned to
  // exact versions.
  EXPECT_EQ(f.runs(),
            "uv venv --quiet --allow-existing --python 3.12 " + d + "/venv\n"
            "uv pip install --quiet --torch-backend auto --python " + d + "/venv/bin/python whisperx==3.8.6 demucs==4.1.0\n"
            "python " + d + "/addons.py HF_HOME=" + d + "/hf TORCH_HOME=" + d + "/torch "
            "request={\"type\":\"request\",\"method\":\"prepare\"}\n");
  // The marker holds the pinned packages, one on each line, without a newline at the end.
  EXPECT_EQ(slurp(mark()), "whisperx==3.8.6\ndemucs==4.1.0");
  EXPECT_EQ(slurp(dir() / "addons.py"), program_text());
}

TEST(AddonInstall, AFailedStepLeavesNoMarker) {
  struct Case { const char* uv; const char* interpreter; const char* text; };
  // The reason given is the last line of standard error that is not blank, then the last line of
  // standard output, then "no reason given". In the second case "Resolved" on standard output
  // loses to "error: no wheel", and the blank line after that is skipped. The closing `true` lets
  // the venv step pass, since the failed `[ ]` test would otherwise be the script's exit status.
  // The last two interpreters exit with 0 and still fail, because no result line came.
  const Case cases[] = {
      {"exit 2", kResult, "Making the Python environment failed: no reason given"},
      {"[ \"$1\" = pip ] && { echo 'Resolved'; printf 'error: no wheel\\n \\n' >&2; exit 1; }; true", kResult,
       "Installing WhisperX and Demucs failed: error: no wheel"},
      {"[ \"$1\" = pip ] && { echo 'last out line'; exit 1; }; true", kResult,
       "Installing WhisperX and Demucs failed: last out line"},
      // Without the blank after the colon it is not the add-on's answer.
      {"true", "echo '{\"type\":\"result\",\"value\":{}}'; echo 'OSError: disk full' >&2",
       "Downloading the add-on's models failed: OSError: disk full"},
      {"true", "echo 'fetching'", "Downloading the add-on's models failed: fetching"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case clears the add-on folder, so a marker found afterwards can only
    // come from this install.
    Fakes f;
    f.uv(c.uv);
    f.interpreter(c.interpreter);
    EXPECT_EQ(error_text([] { install(); }), c.text) << c.uv;
    EXPECT_FALSE(fs::exists(mark())) << c.uv;
  }
  // A result line counts even when the program then fails.
  Fakes f;
  f.uv();
  f.interpreter(std::string(kResult) + "; exit 1");
  EXPECT_TRUE(install().installed);
}

TEST(AddonInstall, AMissingUvComesFromHomebrew) {
  {
    Fakes f;
    // No fake interpreter is written in this block, because that would create the add-on folder,
    // and the next check is that a refused install leaves none.
    EXPECT_EQ(error_text([] { install(); }),
              "Homebrew was not found, and it is what installs the helper programs. Install it from "
              "https://brew.sh, then try again.");
    EXPECT_FALSE(fs::exists(dir()));
  }
  Fakes f;
  f.interpreter(kResult);
  // The fake brew writes a working uv into the helper folder, as a real install would. The inner
  // script is single-quoted so that `$*` is left for the new uv to expand, while `%s` is filled
  // with the log's path now.
  write_program(f.bin, "brew",
                f.logging() + "echo \"brew $*\" >> \"$LOG\"\n"
                "printf '#!/bin/sh\\necho \"uv $*\" >> \"%s\"\\n' \"$LOG\" > '" + (f.bin / "uv").string() +
                    "'\nchmod +x '" + (f.bin / "uv").string() + "'");
  EXPECT_TRUE(install().installed);
  // Homebrew, then the status check of the new uv, then the install's own steps.
  EXPECT_EQ(f.runs().substr(0, 37), "brew install uv\nuv --version\nuv venv ");
}

TEST(AddonUpdate, UpgradesChecksAndKeepsTheMarker) {
  Fakes f;
  f.uv();
  // The helper already logs each run, so this extra echo gives the import check two lines: one
  // with the caches and an empty request, and one with the bare arguments.
  f.interpreter("echo \"python $*\" >> \"$LOG\"");
  f.installed();
  // Gives the marker a known text, so the check after the update can tell an untouched file from a
  // rewritten one.
  std::ofstream(mark()) << "whisperx==3.8.6\ndemucs==4.1.0";
  EXPECT_TRUE(update().installed);
  const std::string d = dir().string();
  // Unlike the install, the upgrade names the packages without versions. The import check follows
  // it, so packages that installed but do not load are reported.
  EXPECT_EQ(f.runs(),
            "uv pip install --quiet --upgrade --torch-backend auto --python " + d + "/venv/bin/python whisperx demucs\n"
            "python -c import whisperx, demucs.separate HF_HOME=" + d + "/hf TORCH_HOME=" + d + "/torch request=\n"
            "python -c import whisperx, demucs.separate\n");
  EXPECT_EQ(slurp(mark()), "whisperx==3.8.6\ndemucs==4.1.0");

  f.interpreter("echo \"ModuleNotFoundError: No module named 'demucs'\" >&2; exit 1");
  EXPECT_EQ(error_text([] { update(); }),
            "Checking the updated add-on failed: ModuleNotFoundError: No module named 'demucs'");
  // The interpreter from the step before still fails as well, so this message also shows that the
  // upgrade runs first and its failure ends the update before the import check.
  f.uv("echo 'error: offline' >&2; exit 1");
  EXPECT_EQ(error_text([] { update(); }), "Updating WhisperX and Demucs failed: error: offline");
  // Neither failed update removed the marker, so the add-on still counts as installed.
  EXPECT_TRUE(status().installed);
}

TEST(AddonUpdate, WithoutTheAddonInstallsIt) {
  Fakes f;
  f.uv();
  f.interpreter(kResult);
  EXPECT_TRUE(update().installed);
  // Eight characters are enough to tell the two paths apart: an install begins with "uv venv ", an
  // upgrade with "uv pip ".
  EXPECT_EQ(f.runs().substr(0, 8), "uv venv ");
  EXPECT_EQ(slurp(mark()), "whisperx==3.8.6\ndemucs==4.1.0");
}

TEST(ConcurrentAddonInstall, TwoInstallsTakeTurns) {
  Fakes f;
  // The pause between the two lines leaves a window in which a second uv would log its own start
  // if the installs were not taking turns.
  f.uv("echo \"start $1\" >> \"$LOG\"; sleep 0.05; echo \"end $1\" >> \"$LOG\"");
  f.interpreter(kResult);
  std::atomic<int> done{0};
  {
    // Either thread may go first. An update that finds no marker installs, and one that comes
    // second upgrades; both end installed, so each adds 1 to the count. The threads join at the
    // end of this block, before the count and the log are read.
    std::jthread a([&] { done += install().installed; });
    std::jthread b([&] { done += update().installed; });
  }
  EXPECT_EQ(done, 2);
  // Each uv run ends before the next starts.
  std::istringstream lines(f.runs());
  // `open` holds the first argument of the uv run in progress, or is empty between runs. A start
  // while it is set, or an end with another name, means two runs overlapped. Other log lines are
  // passed over.
  std::string line, open;
  while (std::getline(lines, line)) {
    if (line.rfind("start ", 0) == 0) {
      EXPECT_EQ(open, "") << f.runs();
      open = line.substr(6);
    } else if (line.rfind("end ", 0) == 0) {
      EXPECT_EQ(open, line.substr(4)) << f.runs();
      open.clear();
    }
  }
}

// ---- requests -------------------------------------------------------------

struct Seen {
  std::vector<std::pair<float, std::string>> progress;
  // The returned function keeps a pointer to this object, so the object must outlive the request
  // it is passed to.
  Progress callback() {
    return [this](float fraction, const std::string& note) { progress.emplace_back(fraction, note); };
  }
};

TEST(AddonRequest, ReadsProgressThenTheAnswer) {
  Fakes f;
  f.installed();
  // Eight lines come before the answer and only two count as progress: 1.7 arrives unclamped with
  // an empty note, and the unknown "extra" field is ignored. Plain text, a fraction of the wrong
  // type, a repeated key, an unknown type and a result with text after it are skipped without
  // ending the request. `exec` keeps the process number, so the one saved in the first line
  // belongs to the sleeping process.
  f.interpreter(
      "echo $$ > \"$LOG.pid\"\n"
      "echo 'Loading, please wait'\n"
      "echo '{\"type\": \"progress\", \"fraction\": 1.7}'\n"
      "echo '{\"type\": \"progress\", \"fraction\": 1, \"note\": \"n\", \"extra\": [1]}'\n"
      "echo '{\"type\": \"progress\", \"fraction\": \"half\"}'\n"
      "echo '{\"type\": \"progress\", \"fraction\": 0.5, \"fraction\": 0.6}'\n"
      "echo '{\"type\": \"other\"}'\n"
      "echo '{\"type\": \"result\", \"value\": null} x'\n"
      "echo '{\"type\": \"result\", \"value\": {\"b\": 2, \"a\": [1]}}'\n"
      "exec sleep 30");
  Seen seen;
  auto started = std::chrono::steady_clock::now();
  json::Value value = run("transcribe", {{"z", 1}, {"a", nullptr}}, seen.callback());
  // The script would sleep for 30 seconds after answering, so finishing sooner shows that the
  // answer itself ends the request, not the program's exit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::scaled(10s));
  EXPECT_EQ(json::compact(value), R"({"a":[1],"b":2})");
  EXPECT_EQ(seen.progress, (std::vector<std::pair<float, std::string>>{{1.7f, ""}, {1.0f, "n"}}));
  // The request is written with its keys sorted, so "a" comes before "z" whatever order the caller
  // used, and a null parameter is sent rather than dropped.
  EXPECT_NE(f.runs().find(R"(request={"method":"transcribe","params":{"a":null,"z":1},"type":"request"})"),
            std::string::npos)
      << f.runs();
  EXPECT_TRUE(fakes::becomes_gone(std::stoi(slurp(f.log.string() + ".pid"))));
  // The fixture wrote only the marker, so the program file must have been put in place by the
  // request itself.
  EXPECT_EQ(slurp(dir() / "addons.py"), program_text());
}

TEST(AddonRequest, FailuresSayWhatHappened) {
  struct Case { const char* script; const char* text; };
  // An error line ends the request at once, even though that script goes on sleeping. Without an
  // answer the message gives how the process ended and its last words from standard error,
  // trimmed, or "no message". A result line with no "value" is not an answer. Octal 377 is the
  // byte 0xFF, which cannot occur in UTF-8, and that ends the request with its own text.
  const Case cases[] = {
      {"echo '{\"type\": \"error\", \"message\": \"KeyError: audio\"}'; exec sleep 30",
       "The offline add-on failed: KeyError: audio"},
      {"echo 'Segmentation fault, about to die' >&2; kill -KILL $$",
       "The offline add-on failed: it stopped (signal: 9 (SIGKILL)) without an answer: Segmentation fault, about to die"},
      {"true", "The offline add-on failed: it stopped (exit status: 0) without an answer: no message"},
      {"echo 'not json'; echo '{\"type\": \"result\"}'; printf 'Traceback\\n  last words \\n\\n' >&2; exit 3",
       "The offline add-on failed: it stopped (exit status: 3) without an answer: last words"},
      {"printf '\\377\\n'; exec sleep 30", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.installed();
    f.interpreter(c.script);
    EXPECT_EQ(error_text([] { run("separate", json::Value::object(), {}); }), c.text) << c.script;
  }
}

TEST(AddonRequest, RefusesWithoutTheAddonAndWithoutItsEnvironment) {
  Fakes f;
  EXPECT_EQ(error_text([] { run("prepare", nullptr, {}); }),
            "The offline add-on is not installed. Install it in Settings, or choose another engine.");
  // The refusal comes before the program file is written, so asking for a missing add-on leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(dir() / "addons.py"));
  f.installed();  // marker present, environment deleted
  // The marker alone passes the installed check, so the failure comes from starting an interpreter
  // that is not there, and the system's own message is passed on.
  EXPECT_EQ(error_text([] { run("prepare", nullptr, {}); }), "No such file or directory (os error 2)");
}

TEST(AddonRequest, SeparateChecksBothStems) {
  // The inner folder is not created here. The fake's `touch` can succeed only if separate() makes
  // it before sending the request, and the last two cases depend on that.
  auto out = testing::temp_dir("stems") / "separate";
  auto vocals = out / "vocals.wav";
  struct Case { std::string value; const char* text; };
  // Vocals are checked before the rest. The first two answers give no usable path, although the
  // vocals file does exist on disk; the third names a file that is missing, and the fourth names a
  // folder, which does not count as a file.
  const Case cases[] = {
      {"null", "Demucs did not write its vocals file."},
      {"{\"vocals\": 1, \"rest\": \"" + vocals.string() + "\"}", "Demucs did not write its vocals file."},
      {"{\"vocals\": \"" + vocals.string() + "\", \"rest\": \"" + (out / "none.wav").string() + "\"}",
       "Demucs did not write its rest file."},
      {"{\"vocals\": \"" + vocals.string() + "\", \"rest\": \"" + out.string() + "\"}",
       "Demucs did not write its rest file."},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.installed();
    f.interpreter("touch '" + vocals.string() + "'; echo '{\"type\": \"result\", \"value\": " + c.value + "}'");
    EXPECT_EQ(error_text([&] { separate("/films/a b.wav", out, {}); }), c.text) << c.value;
    EXPECT_NE(f.runs().find(R"(request={"method":"separate","params":{"input":"/films/a b.wav","out":")" +
                            out.string() + R"("},"type":"request"})"),
              std::string::npos);
  }
}

TEST(AddonRequest, PathsThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  Fakes f;
  f.installed();
  // The byte 0xFF cannot be put into the request's JSON text. The message shows it as the
  // replacement character U+FFFD, whose UTF-8 bytes are EF BF BD.
  std::string text = error_text([] { separate("/films/\xFF.wav", testing::temp_dir(), {}); });
  EXPECT_EQ(text, "The path /films/\xEF\xBF\xBD.wav cannot be sent to the offline add-on because its name is not "
                  "valid UTF-8. Rename it, then try again.");
  EXPECT_EQ(f.runs(), "");
}

TEST(PausableAddonRequest, AStopKillsTheAddonAtOnce) {
  Fakes f;
  f.installed();
  f.interpreter("echo $$ > \"$LOG.pid\"; echo '{\"type\": \"progress\", \"fraction\": 0.05}'; exec sleep 30");
  std::stop_source stop;
  std::atomic<std::chrono::steady_clock::time_point> asked{};
  // Declared after the stop source and the time, so it is destroyed, and therefore joined, before
  // the two objects its thread uses.
  std::jthread pauser;
  // The progress line proves that the add-on is running, so the stop cannot arrive before the
  // process has started. It is requested from another thread after a short pause, which lets this
  // callback return and the request go back to waiting for output.
  Progress on_progress = [&](float, const std::string&) {
    pauser = std::jthread([&] {
      std::this_thread::sleep_for(50ms);
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
  };
  try {
    separate("/films/a.wav", testing::temp_dir(), on_progress, stop.get_token());
    FAIL() << "not stopped";
  } catch (const Error& e) {
    // A stop comes out as an Error marked as paused, which is how a caller tells it from a failed
    // add-on.
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  // The add-on sleeps 30 s; how fast a stop really is, is measured by bench/process_bench.
  EXPECT_LT(std::chrono::steady_clock::now() - asked.load(), testing::scaled(10s));
  EXPECT_TRUE(fakes::becomes_gone(std::stoi(slurp(f.log.string() + ".pid"))));
}

// ---- the add-on program itself, under the system's Python with stub models ----

struct RealProgram : Fakes {
  // Three steps up from tests/core/addons/addons_test.cpp lead to tests, so this is
  // tests/fakes/python. Moving this source file to another depth breaks the path.
  fs::path stubs = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "python";
  fs::path calls = testing::temp_dir("calls") / "calls.log";
  // Python searches PYTHONPATH ahead of its installed packages, so the stubs are imported even
  // where the real ones exist.
  ScopedEnv python_path{"PYTHONPATH", stubs.string()};
  ScopedEnv stub_log{"STUB_LOG", calls.string()};
  ScopedEnv no_bytecode{"PYTHONDONTWRITEBYTECODE", "1"};  // keep the source tree clean

  // The base fixture has already cleared the add-on folder by now. That matters because creating
  // the link throws if one is left from an earlier case.
  RealProgram() {
    installed();
    fs::create_directories(python().parent_path());
    fs::create_symlink("/usr/bin/python3", python());
  }
  std::string called() const { return slurp(calls); }
};

TEST(AddonProgram, SeparatesWithDemucs) {
  RealProgram p;
  Seen seen;
  auto out = testing::temp_dir("job") / "separate";
  auto [vocals, rest] = separate("/films/My film.v2.wav", out, seen.callback());
  // The folder is named after the input without its last extension, so "My film.v2.wav" gives "My
  // film.v2" and the inner dot stays.
  EXPECT_EQ(vocals, out / "htdemucs/My film.v2/vocals.wav");
  EXPECT_EQ(rest, out / "htdemucs/My film.v2/no_vocals.wav");
  EXPECT_EQ(seen.progress, (std::vector<std::pair<float, std::string>>{
                               {0.05f, "Separating speech from music. This takes a while on a CPU"}}));
  EXPECT_EQ(p.called(), R"({"args": ["--two-stems=vocals", "-n", "htdemucs", "-d", "cpu", "-o", ")" + out.string() +
                            R"(", "/films/My film.v2.wav"], "call": "demucs"})" "\n");
}

TEST(AddonProgram, TranscribesWithWhisperX) {
  {
    RealProgram p;
    Seen seen;
    // With no token the speakers are not told apart: there are three progress notes and no
    // diarization call, and the words carry no speaker.
    json::Value r = transcribe("/a/sound.wav", std::nullopt, std::nullopt, std::nullopt, seen.callback());
    EXPECT_EQ(r["language"], "en");
    EXPECT_EQ(r["segments"][0]["words"][1]["word"], "there");
    EXPECT_FALSE(r["segments"][0]["words"][0].contains("speaker"));
    EXPECT_EQ(seen.progress.size(), 3u);
    EXPECT_EQ(seen.progress[2], (std::pair<float, std::string>{0.6f, "Lining up each word with the sound"}));
    // The model is loaded with a null language, and the "en" found while transcribing is what
    // picks the alignment model.
    EXPECT_EQ(p.called(),
              R"({"call": "load_audio", "path": "/a/sound.wav"})" "\n"
              R"({"call": "load_model", "compute_type": "int8", "device": "cpu", "language": null, "name": "large-v3-turbo"})" "\n"
              R"({"audio": "AUDIO", "batch_size": 8, "call": "transcribe"})" "\n"
              R"({"call": "load_align_model", "device": "cpu", "language_code": "en"})" "\n"
              R"({"audio": "AUDIO", "call": "align", "device": "cpu", "model": "ALIGN", "return_char_alignments": false})" "\n");
  }
  {
    RealProgram p;
    // Makes the stub report a graphics card, which moves the work from cpu with int8 to cuda with
    // float16.
    ScopedEnv cuda("STUB_CUDA", "1");
    Seen seen;
    json::Value r = transcribe("/a/sound.wav", "km", 2, "hf_secret", seen.callback());
    EXPECT_EQ(r["language"], "km");
    EXPECT_EQ(r["segments"][0]["words"][0]["speaker"], "SPEAKER_00");
    EXPECT_EQ(seen.progress.back(), (std::pair<float, std::string>{0.75f, "Telling the speakers apart"}));
    std::string called = p.called();
    EXPECT_NE(called.find(R"("compute_type": "float16", "device": "cuda", "language": "km")"), std::string::npos) << called;
    EXPECT_NE(called.find(R"({"call": "DiarizationPipeline", "device": "cuda", "token": "hf_secret"})"), std::string::npos);
    // A given speaker count is sent as both the lower and the upper bound, so 2 asks for exactly
    // two.
    EXPECT_NE(called.find(R"("max_speakers": 2, "min_speakers": 2)"), std::string::npos);
    EXPECT_NE(called.find(R"({"call": "assign_word_speakers", "fill_nearest": true, "turns": "TURNS"})"), std::string::npos);
  }
}

TEST(AddonProgram, AnswersFailuresAsErrorLines) {
  RealProgram p;
  // The program catches these failures and answers with an error line, so none of the messages
  // says that it stopped. Its own refusal is passed on as plain text, while a Python exception is
  // prefixed with its type.
  EXPECT_EQ(error_text([] { run("nope", json::Value::object(), {}); }),
            "The offline add-on failed: The add-on has no method 'nope'.");
  EXPECT_EQ(error_text([] { transcribe("/a/broken.wav", std::nullopt, std::nullopt, std::nullopt, {}); }),
            "The offline add-on failed: RuntimeError: cannot decode /a/broken.wav");
  EXPECT_EQ(error_text([] { run("separate", json::Value::object(), {}); }),
            "The offline add-on failed: KeyError: 'input'");
}

TEST(AddonProgram, PreparesTheModels) {
  RealProgram p;
  prepare();
  // The model name, device and compute type match those of a transcription on the cpu, so what is
  // fetched here is what such a run loads.
  EXPECT_EQ(p.called(),
            R"({"call": "load_model", "compute_type": "int8", "device": "cpu", "language": null, "name": "large-v3-turbo"})" "\n"
            R"({"call": "get_model", "name": "htdemucs"})" "\n");
}

TEST(AddonProgram, WritesOnlyAnswerLinesOnStandardOutput) {
  RealProgram p;
  fs::create_directories(dir());
  // The process is started directly below, without run(), which would otherwise have written the
  // program file.
  std::ofstream(dir() / "addons.py") << program_text();
  struct Case { const char* request; const char* out; std::optional<int> code; };
  // The text is compared byte for byte, including the blank after each colon that the install step
  // looks for. A request without a method is still answered and exits with 0, null parameters are
  // accepted for "prepare", and input that is not JSON gives no line at all and exits with 1.
  const Case cases[] = {
      {R"({"type": "request", "method": "transcribe", "params": {"audio": "/a/b.wav"}})",
       "{\"type\": \"progress\", \"fraction\": 0.02, \"note\": \"Loading WhisperX\"}\n"
       "{\"type\": \"progress\", \"fraction\": 0.1, \"note\": \"Transcribing on this computer\"}\n"
       "{\"type\": \"progress\", \"fraction\": 0.6, \"note\": \"Lining up each word with the sound\"}\n"
       "{\"type\": \"result\", \"value\": {\"language\": \"en\", \"segments\": [{\"start\": 0.0, \"end\": 1.5, "
       "\"text\": \" Hello there\", \"words\": [{\"word\": \"Hello\", \"start\": 0.0, \"end\": 0.5, \"score\": 0.9}, "
       "{\"word\": \"there\", \"start\": 0.6, \"end\": 1.5, \"score\": 0.8}]}]}}\n",
       0},
      {R"({"type": "request"})", "{\"type\": \"error\", \"message\": \"The add-on has no method None.\"}\n", 0},
      {R"({"type": "request", "method": "prepare", "params": null})",
       "{\"type\": \"progress\", \"fraction\": 0.1, \"note\": \"Downloading the WhisperX model\"}\n"
       "{\"type\": \"progress\", \"fraction\": 0.8, \"note\": \"Downloading the Demucs model\"}\n"
       "{\"type\": \"result\", \"value\": {}}\n",
       0},
      {"not json", "", 1},
  };
  for (const auto& c : cases) {
    process::Command cmd{python(), {(dir() / "addons.py").string()}, {}, {}};
    process::Child child = process::Child::start(cmd);
    child.write_stdin(std::string(c.request) + "\n");
    process::Output out = child.wait();
    EXPECT_EQ(out.out, c.out) << c.request;
    EXPECT_EQ(out.exit_code, c.code) << c.request << out.err;
  }
}

}  // namespace
}  // namespace varnelle::addons
