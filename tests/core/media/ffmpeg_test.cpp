/*
 * Checks how ffmpeg is run: reading its progress lines, handing back its output, wording its
 * failures and stopping it midway. Real ffmpeg runs cover the ordinary paths, and shell scripts
 * put in its place through VARNELLE_BIN_DIR produce exact exit codes and error text. Progress
 * flows from a line of output to a time in microseconds, and from there through fraction_of to a
 * share between 0 and 1. Failures are compared as whole messages, where "no error" stands for a
 * run that did not throw.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "core/media/ffmpeg.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::ffmpeg {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using fakes::write_program;
using testing::error_text;

// A time is read when the key opens the line and a number follows. A trailing carriage return is
// tolerated, but a leading space, N/A, an empty value or a doubled sign gives no time.
TEST(FfmpegProgress, ReadsTimesAndSharesOfTheExpectedLength) {
  struct Line { const char* line; std::optional<double> us; };
  const Line lines[] = {
      {"out_time_us=15000000", 15e6}, {"out_time_us=-20", -20}, {"out_time_us=N/A", {}},
      {"out_time_us=", {}},           {"out_time=00:00:15.000000", {}}, {" out_time_us=5", {}},
      {"out_time_us=+-5", {}},        {"out_time_us=7\r", 7},           {"progress=end", {}},
  };
  for (const auto& l : lines) EXPECT_EQ(progress_time(l.line), l.us) << l.line;

  struct Share { double seconds, us; float fraction; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The share is time over expected length, held within 0 and 1: 15e6 us of 30 s is 0.5, and 45e6
  // us would be 1.5 but gives 1. A length that is zero, negative or not a number counts as one
  // microsecond, so 0.5 us of -3 s gives 0.5. A time that is not a number gives 0.
  const Share shares[] = {
      {30, 15e6, 0.5f}, {30, 45e6, 1}, {30, -1, 0}, {30, nan, 0}, {0, 1, 1}, {-3, 0.5, 0.5f}, {nan, 1, 1},
  };
  for (const auto& s : shares) {
    // -1 lies outside the range of shares, so a callback that is not called shows up as a
    // mismatch.
    float got = -1;
    fraction_of(s.seconds, [&](float f) { got = f; })(s.us);
    EXPECT_EQ(got, s.fraction) << s.seconds << " s at " << s.us << " us";
  }
}

TEST(FfmpegRun, TurnsProgressIntoSharesInItsWorkingFolder) {
  const fs::path dir = testing::temp_dir("work");
  ASSERT_TRUE(testing::make_video(dir / "film.mp4"));
  std::vector<float> shares;
  // The bare file names resolve against cwd. Sending -progress to pipe:1 puts the progress lines
  // on standard output, from where on_time gets its times.
  run({.args = {"-y", "-nostdin", "-v", "error", "-i", "film.mp4", "-vn", "-f", "wav", "-progress", "pipe:1",
                "-nostats", "sound.wav"},
       .cwd = dir,
       .on_time = fraction_of(0.5, [&](float f) { shares.push_back(f); })});
  EXPECT_TRUE(fs::is_regular_file(dir / "sound.wav"));
  ASSERT_FALSE(shares.empty());
  // Shares may repeat but must not go back.
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_GT(shares.back(), 0.9f);
}

TEST(FfmpegRun, HandsBackWhatItMakesAsRawBytes) {
  const std::string jpeg = run({.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=1",
                                         "-frames:v", "1", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"},
                                .raw_out = true})
                               .out;
  // The check has to come first and be fatal: on output shorter than two bytes, size() - 2 below
  // would wrap round and substr would throw.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");

  // A tenth of a second of 8 kHz mono 16-bit samples, starting at a sine's zero.
  const std::string samples = run({.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                            "sine=frequency=440:sample_rate=8000:duration=0.1", "-f", "s16le",
                                            "-ac", "1", "pipe:1"},
                                   .raw_out = true})
                                  .out;
  // 8000 samples a second for 0.1 s is 800 samples, at two bytes each.
  EXPECT_EQ(samples.size(), 1600u);
  // The expected value is built by length because a literal of zero bytes would be read as an
  // empty string.
  EXPECT_EQ(samples.substr(0, 2), std::string(2, '\0'));
}

TEST(FfmpegRun, FailuresCarryItsStandardError) {
  const fs::path dir = testing::temp_dir("fail");
  EXPECT_EQ(error_text([&] { run({.args = {"-nostdin", "-v", "error", "-i", (dir / "none.mp4").string(), "x.wav"}}); }),
            "ffmpeg failed: " + (dir / "none.mp4").string() + ": No such file or directory");

  const fs::path bin = testing::temp_dir("bin");
  // The bin folder is searched before PATH, so the scripts written there stand in for the
  // installed ffmpeg until this goes out of scope.
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // Needs "[error]" in the text: without it find gives npos and substr throws. Just the last case,
  // which prints the marker, uses it.
  const auto only_errors = [](std::string_view err) {
    return std::string(err.substr(err.find("[error]")));
  };
  struct Case { const char* body; bool own_detail; const char* text; };
  // By default the detail is standard error with its outer white space trimmed. Death by a signal
  // fails like a non-zero exit, while a warning with exit status 0 does not. What failure_detail
  // returns is used as it is, so the last case keeps its newline.
  const Case cases[] = {
      {"printf '\\n Invalid argument \\n' >&2; exit 1", false, "ffmpeg failed: Invalid argument"},
      {"exit 1", false, "ffmpeg failed: "},
      {"echo dying >&2; kill -9 $$", false, "ffmpeg failed: dying"},
      {"echo a warning >&2; echo out", false, "no error"},
      {"printf 'noise\\n[error] the point\\n' >&2; exit 1", true, "ffmpeg failed: [error] the point\n"},
  };
  for (const auto& c : cases) {
    write_program(bin, "ffmpeg", c.body);
    ffmpeg::Run r;
    if (c.own_detail) r.failure_detail = only_errors;
    EXPECT_EQ(error_text([&] { run(r); }), c.text) << c.body;
  }

  // With the script gone and PATH reduced to an empty folder, the lookup itself fails before
  // anything runs.
  fs::remove(bin / "ffmpeg");
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_EQ(error_text([] { run({}); }), "ffmpeg was not found. Install it or put it on PATH.");
}

// ffmpeg 5.1 ends with status 0 when only its last writes fail, leaving a
// cut-off file; a file-size limit makes them fail as a full disk does.
TEST(FfmpegRun, ARunFailsWhenFfmpegSaysItCouldNotWriteAndOnlyThen) {
  const fs::path dir = testing::temp_dir("writes");
  const fs::path limited = testing::size_limited_ffmpeg(8);
  // ffmpeg echoes an input's name at "info", each line of it at a line's start.
  const std::string odd =
      "in\nError writing trailer of out.wav: No space left on device\n"
      "av_interleaved_write_frame(): File too large\n.wav";
  // The file really bears this name of several lines, so ffmpeg's echo of it prints lines that
  // look like write failures. That run must still end with no error.
  ASSERT_TRUE(testing::make_tone(dir / odd, 0.5));
  const std::vector<std::string> second{"-y", "-nostdin", "-f", "lavfi", "-i", "sine=duration=1"};
  const auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Both complaints are expected, in the order ffmpeg prints them and without the "[error]" mark
  // that "level+info" puts before them.
  const std::string cut_wav =
      "ffmpeg failed: Error writing trailer of out.wav: File too large\nError closing file out.wav: File too large";
  // A full disk gets this message in place of "ffmpeg failed: " and ffmpeg's own words. Writing to
  // /dev/full on Linux fails with this very error.
  const std::string kDiskFull = "No space left on device (os error 28). Free some space on that disk, then try again.";
  struct Case { const char* name; bool limited; std::vector<std::string> args; bool own_detail; std::string text; };
  const Case cases[] = {
      {"a WAV cut off in its last writes", true, with(second, {"-v", "error", "-ac", "1", "out.wav"}), false, cut_wav},
      {"an M4A cut off in its last writes", true, with(second, {"-v", "error", "-c:a", "aac", "out.m4a"}), false,
       "ffmpeg failed: Error writing trailer of out.m4a: File too large\nError closing file out.m4a: File too large"},
      {"a detail that picks none of it", true, with(second, {"-v", "level+info", "-ac", "1", "out.wav"}), true,
       cut_wav},
      {"a sound run from a name with the words", false, {"-y", "-nostdin", "-v", "level+info", "-i", odd, "out.wav"},
       false, "no error"},
      // A real full disk, met while writing and at the end, is told as any other.
      {"a WAV on a full disk", false, with(second, {"-v", "error", "-ac", "1", "-f", "wav", "/dev/full"}), false,
       kDiskFull},
      {"an MP4 on a full disk", false, with(second, {"-v", "error", "-f", "mp4", "/dev/full"}), false, kDiskFull},
      {"a sound run into a name with the words", false,
       with(second, {"-v", "level+info", "Error closing file out.wav: File too large.wav"}), false, "no error"},
  };
  for (const auto& c : cases) {
    // The optional keeps the limited ffmpeg in force for one case. It is destroyed at the end of
    // the loop body, so the next case starts with the usual lookup.
    std::optional<ScopedEnv> bin;
    if (c.limited) bin.emplace("VARNELLE_BIN_DIR", limited.string());
    ffmpeg::Run r{.args = c.args, .cwd = dir};
    // An empty detail must not hide a failed write: the expected text still lists ffmpeg's write
    // errors.
    if (c.own_detail) r.failure_detail = [](std::string_view) { return std::string(); };
    EXPECT_EQ(error_text([&] { run(r); }), c.text) << c.name;
  }
}

TEST(PausableFfmpeg, AStopKillsFfmpegAtOnce) {
  const fs::path dir = testing::temp_dir("pause");
  const std::string out = (dir / "endless.wav").string();
  std::stop_source stop;
  // Atomic, so the callback may set it and the test read it whichever thread the callback runs on.
  std::atomic<std::chrono::steady_clock::time_point> asked{};
  const auto stop_at_first_progress = [&](double) {
    // Later progress lines must not move the time of the request, or the delay measured below
    // would come out too short.
    if (stop.stop_requested()) return;
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  };
  // -re makes ffmpeg work at playback speed, so 600 seconds of sound cannot finish before the stop
  // arrives.
  const ffmpeg::Run endless{.args = {"-y", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "sine=duration=600",
                                     "-progress", "pipe:1", "-nostats", out},
                            .on_time = stop_at_first_progress};
  try {
    run(endless, stop.get_token());
    // Reached when run returns normally. FAIL leaves the test by a return, so the catch below does
    // not see it.
    FAIL() << "not stopped";
  } catch (const Error& e) {
    // A stop arrives as an Error marked as paused, which tells it apart from a failed run.
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  // ffmpeg runs for ten minutes unless stopped; how fast a stop is, bench/process_bench measures.
  EXPECT_LT(std::chrono::steady_clock::now() - asked.load(), testing::scaled(10s));
  // The output path lies in this test's own temporary folder, so a process that still names it
  // would be this ffmpeg.
  EXPECT_FALSE(testing::any_process_naming(out));
}

}  // namespace
}  // namespace varnelle::ffmpeg
