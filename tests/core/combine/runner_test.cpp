/*
 * Drives run_ffmpeg() with the real ffmpeg and with shell scripts in its place, found through
 * VARNELLE_BIN_DIR. Progress from the child becomes part fractions, a failure becomes an error
 * that carries its stderr, and a pause stops it. The last two tests make sure that no ffmpeg
 * outlives its caller, whether that caller is paused or killed.
 */
#include "core/combine/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;
using testing::error_text;

// A part's context over a job of its own, recording the fractions it reports.
struct Part {
  // Members are built from top to bottom, and ctx takes the job, the pause token and report, so it
  // has to come last. report captures this, so a Part must stay where it was made.
  jobs::Job job;
  std::stop_source pause;
  std::vector<float> fractions;
  jobs::Report report = [this](const jobs::Job& j) { fractions.push_back(j.part_fraction); };
  jobs::Ctx ctx{job, jobs::PauseSignal(pause.get_token()), report};
};

TEST(CombineRunner, RunsInTheWorkFolderWithProgressAsTheFraction) {
  const fs::path work = testing::temp_dir("work");
  Part part;
  run_ffmpeg(part.ctx, work, {"-f", "lavfi", "-i", "sine=duration=2", "-f", "wav", "sound.wav"}, 2);
  EXPECT_TRUE(fs::is_regular_file(work / "sound.wav"));
  ASSERT_FALSE(part.fractions.empty());
  EXPECT_TRUE(std::is_sorted(part.fractions.begin(), part.fractions.end()));
  EXPECT_GT(part.fractions.back(), 0.9f);
  EXPECT_EQ(part.job.note, "") << "the runner sets no note";
}

TEST(CombineRunner, FailuresCarryFfmpegsOwnWords) {
  const fs::path work = testing::temp_dir("work");
  Part part;
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {"-i", "none.wav", "x.wav"}, 1); }),
            "ffmpeg failed: none.wav: No such file or directory");
  // At Info ffmpeg says more, yet the message must stay the same: only its error lines may reach
  // it.
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {"-i", "none.wav", "x.wav"}, 1, Log::Info); }),
            "ffmpeg failed: none.wav: No such file or directory");

  const fs::path bin = testing::temp_dir("bin");
  ScopedEnv bin_dir("VARNELLE_BIN_DIR", bin.string());
  // The script writes args.txt to its current folder, so finding it in work shows where the child
  // runs. The blank line and the spaces round the message must be trimmed off.
  fakes::write_program(bin, "ffmpeg", "echo \"$@\" > args.txt; printf '\\n Invalid argument \\n' >&2; exit 1");
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {"-i", "a b.wav"}, 1); }), "ffmpeg failed: Invalid argument");
  EXPECT_EQ(fakes::slurp(work / "args.txt"),
            "-y -nostdin -hide_banner -v error -progress pipe:1 -nostats -i a b.wav\n");
  fakes::write_program(bin, "ffmpeg", "exit 1");
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {}, 1); }), "ffmpeg failed: ");
  // With exit code 0, text on stderr is no failure. N/A is skipped as it is no number, and 500000
  // µs of a 1 s run gives 0.5.
  fakes::write_program(bin, "ffmpeg", "echo a warning >&2; echo out_time_us=N/A; echo out_time_us=500000");
  part.fractions.clear();
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {}, 1); }), "no error");
  EXPECT_EQ(part.fractions, std::vector<float>{0.5f});

  fs::remove(bin / "ffmpeg");
  ScopedEnv path("PATH", testing::temp_dir("empty").string());
  EXPECT_EQ(error_text([&] { run_ffmpeg(part.ctx, work, {}, 1); }),
            "ffmpeg was not found. Install it or put it on PATH.");
}

TEST(CombineRunner, KeepsWhatErrorLevelWouldHavePrinted) {
  // An untagged line belongs to the tagged line before it: "for the link" is kept after an error,
  // while the JSON block after [info] and the text after [verbose] are dropped. The level tag is
  // cut out, but the name of the ffmpeg part in front of it stays.
  const std::string err =
      "[info] Stream mapping:\n"
      "[warning] Guessed Channel Layout\n"
      "[Parsed_aresample_7 @ 0x56] [error] Cannot select channel layout\n"
      "  for the link\n"
      "[info] \n{\n\"input_i\" : \"-1\"\n}\n"
      "[error] Error reinitializing filters!\n"
      "[fatal] Error while processing\n"
      "[panic] Out of memory\n"
      "[verbose] chatter\n"
      "untagged after chatter\n";
  EXPECT_EQ(error_lines(err),
            "[Parsed_aresample_7 @ 0x56] Cannot select channel layout\n  for the link\n"
            "Error reinitializing filters!\nError while processing\nOut of memory");
  EXPECT_EQ(error_lines("[info] all is well\n"), "");
  EXPECT_EQ(error_lines(""), "");
}

TEST(PausableCombineRunner, APauseKillsFfmpegAndLeavesNoneBehind) {
  const fs::path work = testing::temp_dir("pause");
  Part part;
  // Paused at ffmpeg's first progress, however long it took to start.
  std::optional<std::chrono::steady_clock::time_point> asked;
  // Replaces the recorder after ctx was made, so ctx must call the member itself and not a copy of
  // it. Later reports return at once, which keeps asked at the moment of the pause.
  part.report = [&](const jobs::Job&) {
    if (asked) return;
    asked = std::chrono::steady_clock::now();
    part.pause.request_stop();
  };
  EXPECT_EQ(error_text([&] {
              run_ffmpeg(part.ctx, work, {"-re", "-f", "lavfi", "-i", "sine=duration=600", "-f", "wav", "paused-render.wav"},
                         600);
            }),
            "paused");
  // ffmpeg runs for ten minutes unless the pause ends it.
  ASSERT_TRUE(asked);
  EXPECT_LT(std::chrono::steady_clock::now() - *asked, testing::scaled(10s));
  // ffmpeg was given the name alone, as it runs in the work folder: no
  // process is left there. (The name alone would also find this test's
  // ffmpeg in another run of the suites on the machine.)
  EXPECT_FALSE(testing::any_process_working_in(work));
}

TEST(CombineRunner, ItsFfmpegEndsWithAKilledStudio) {
  const fs::path work = testing::temp_dir("killed");
  const fs::path out = work / "killed-render.wav";
  testing::Host studio([&] {
    // On a job's own thread, waiting in the pause race, as a render does.
    std::thread([&] {
      Part part;
      run_ffmpeg(part.ctx, work, {"-re", "-f", "lavfi", "-i", "sine=duration=600", "-f", "wav", out.string()}, 600);
    }).join();
  });
  // Waiting for the output file matters: if the studio were killed before ffmpeg started, there
  // would be nothing to find and the last check would prove nothing.
  ASSERT_TRUE(testing::within(testing::hang_bound(), [&] { return fs::exists(out); })) << "ffmpeg never started";
  studio.kill();
  EXPECT_TRUE(testing::within(testing::scaled(10s), [&] { return !testing::any_process_naming(out.string()); }));
}

}  // namespace
}  // namespace varnelle::combine
