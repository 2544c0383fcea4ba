// The voice job with both VoxCPM2 choices: through a fake demo Space, and
// through the real local server program with a stand-in for the model (whose
// 16 kHz output the job converts).
#include <gtest/gtest.h>

#include <fstream>

#include "core/engines/voice/voxcpm_local.hpp"
#include "fakes/voice_service.hpp"
#include "fakes/voxcpm_space.hpp"
#include "support/voice_run.hpp"

namespace varnelle::voice::voxcpm_job_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ScopedEnv;

// Each cue lasts one second and has its own speaker tag; the tests below look for log lines by
// these cue numbers.
constexpr const char* kCues =
    "1\n00:00:01,000 --> 00:00:02,000\n[S1] first line\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\n[S2] second line\n";

TEST(VoxcpmVoiceJob, TheDemoSpaceVoicesAFilmAndIsWaitedForWhenBusy) {
  fakes::VoxcpmSpace space;
  space.file_bytes = fakes::tone_wav(12000);
  // One refusal should cost exactly one wait: the whole list of waits is compared below, so a
  // second wait or another length fails the test.
  space.busy_calls = 1;
  testing::VoiceRun run(kCues, VoiceChoice::voxcpm());
  run.run();
  ASSERT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  EXPECT_EQ(run.sleeps.waits, (std::vector<std::chrono::milliseconds>{15s}));
  EXPECT_TRUE(run.logged("Cue 1: The VoxCPM2 demo is not answering (503 Service Unavailable). Waiting and trying again"))
      << ::testing::PrintToString(run.log());
  EXPECT_TRUE(fs::exists(run.dir / "film.km.wav"));
}

TEST(VoxcpmVoiceJob, TheLocalServerVoicesAFilm) {
  // Three steps up from this source file (voice, core, tests) reach the tests folder that holds
  // the stubs.
  const fs::path stubs = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes" / "python";
  ScopedEnv python_path{"PYTHONPATH", stubs.string()};
  // The stubs sit in the source tree, so Python must not leave its bytecode folders there.
  ScopedEnv no_bytecode{"PYTHONDONTWRITEBYTECODE", "1"};
  ScopedEnv voices{"VARNELLE_VOXCPM_VOICES", (testing::temp_dir("voices") / "saved").string()};
  // Any server left idle by earlier work is stopped before its folder is deleted, so the run below
  // starts from the folder prepared here.
  voxcpm_local::stop_idle_server();
  fs::remove_all(voxcpm_local::dir());
  fs::create_directories(voxcpm_local::python().parent_path());
  std::ofstream(voxcpm_local::mark()) << voxcpm_local::kPin;
  // Making the link throws if the path exists or its parent folder is missing, hence the removal
  // and the new folder above.
  fs::create_symlink("/usr/bin/python3", voxcpm_local::python());

  testing::VoiceRun run(kCues, VoiceChoice::voxcpm_local());
  run.run();
  EXPECT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  EXPECT_TRUE(fs::exists(run.dir / "film.km.wav"));
  const auto log = run.log();
  // The prefix fixes the length only to its first decimal, and the count of 1 also rules out a cue
  // voiced twice.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Cue 2: voiced, 0.2"); }),
            1)
      << ::testing::PrintToString(log);
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this clean-up.
  voxcpm_local::stop_idle_server();
  fs::remove_all(voxcpm_local::dir());
}

}  // namespace
}  // namespace varnelle::voice::voxcpm_job_test
