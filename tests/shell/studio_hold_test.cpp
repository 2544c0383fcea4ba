#ifdef VARNELLE_SHELL_TESTS
#include "app/studio_hold.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "core/jobs/job.hpp"
#include "platform/process.hpp"
#include "shell/app_shell.hpp"
#include "support/library.hpp"

namespace varnelle::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The studio's own program, started with this test's HOME and no display: a
// start that gets past the hold then ends at once, as it cannot open one.
process::Output start_studio(std::map<std::string, std::optional<std::string>> env = {}) {
  process::Command cmd{VARNELLE_STUDIO};
  cmd.env = std::move(env);
  cmd.env.emplace("DISPLAY", std::nullopt);
  cmd.env.emplace("WAYLAND_DISPLAY", std::nullopt);
  return process::run(cmd);
}

constexpr const char* kNoDisplay = "error while running Varnelle: cannot open a display";

bool says(const process::Output& out, std::string_view words) { return out.err.find(words) != std::string::npos; }

TEST(StudioHold, ASecondStartTouchesNoJobAndSaysWhyAndALaterStartGoesOn) {
  testing::Library lib;
  const fs::path film = lib.film("Film", 1);
  testing::save_job(film, "voice-1", jobs::JobState::Running, 5);
  const fs::path job = jobs::Job::path(film, "voice-1");
  const std::string before = testing::read_text(job);

  struct Case { const char* name; bool closing; const char* words; };
  const Case cases[] = {
      {"open", false, kAlreadyOpen},
      {"closing", true, kStillClosing},
  };
  for (const auto& c : cases) {
    auto first = StudioHold::take();
    ASSERT_TRUE(std::holds_alternative<StudioHold>(first)) << c.name;
    if (c.closing) std::get<StudioHold>(first).closing();
    const process::Output second = start_studio();
    EXPECT_EQ(second.exit_code, 1) << c.name;
    EXPECT_EQ(second.err, std::string(c.words) + "\n") << c.name;
    EXPECT_EQ(testing::read_text(job), before) << c.name;
  }

  const process::Output later = start_studio();
  EXPECT_TRUE(says(later, kNoDisplay)) << later.err;
}

TEST(StudioHold, ARestartedStudioWaitsForTheOneThatStartedItToLetGo) {
  std::optional<std::variant<StudioHold, std::string>> first(StudioHold::take());
  ASSERT_TRUE(std::holds_alternative<StudioHold>(*first));
  std::get<StudioHold>(*first).closing();
  std::thread quits([&] {
    std::this_thread::sleep_for(500ms);
    first.reset();
  });
  const process::Output restarted = start_studio({{shell::kRestartVariable, "1"}});
  quits.join();
  EXPECT_TRUE(says(restarted, kNoDisplay)) << restarted.err;
}

}  // namespace
}  // namespace varnelle::app
#endif
