#ifdef VARNELLE_SHELL_TESTS
#include "app/studio_hold.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/error.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/jobs/task.hpp"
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

// An X server of the test's own: a studio started on it gets past
// gtk_init_check to its start-up sweep. The server picks a free display and
// says which, so tests side by side never share one.
struct Display {
  process::Child server = process::Child::start(
      {"/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, {}, {}});
  std::string name = ":" + server.read_line().value_or("none");
};

// Starts the studio on `display` and ends it once its setup hook has printed
// the helpers line, which comes right after the sweep; answers its standard
// error so far.
std::string start_studio_until_swept(const Display& display,
                                     std::map<std::string, std::optional<std::string>> env) {
  process::Command cmd{VARNELLE_STUDIO, {}, std::move(env), {}};
  cmd.env.emplace("DISPLAY", display.name);
  cmd.env.emplace("WAYLAND_DISPLAY", std::nullopt);
  cmd.env.emplace("NO_AT_BRIDGE", "1");
  process::Child studio = process::Child::start(cmd);
  std::stop_source swept;
  std::string err;
  try {
    studio.wait(swept.get_token(), {}, [&](std::string_view line) {
      err.append(line).append("\n");
      if (line.starts_with("helpers: ")) swept.request_stop();
    });
  } catch (const Error& e) {
    if (!e.is_paused()) throw;
  }
  return err;
}

// One part that runs until it is paused: a job that another studio runs.
struct UntilPaused : jobs::Steps {
  void part(std::uint32_t, jobs::Ctx& ctx) override {
    ctx.pause.until([](std::stop_token stop) -> int {
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait(lock, stop, [] { return false; });
      throw Error::paused();
    });
  }
};

TEST(StudioHold, AStudioOnTheSameLibraryLeavesAJobAnotherRunsAloneWhateverItsConfigurationFolder) {
  // The default library, which a configuration folder without settings names too.
  testing::Library lib(testing::home() / "Movies" / "Varnelle");
  const fs::path film = lib.film("Film", 1);
  jobs::register_kind(Tool::Voice, [](jobs::Job&) { return std::make_unique<UntilPaused>(); });
  const std::string id = "voice-1";
  jobs::start(lib.fake.app, film, id, [&] {
    return jobs::Job::resume_or_new(film, id, Tool::Voice, {}, json::Value::object(), 1);
  });
  ASSERT_TRUE(lib.fake.shell.wait_for([](const testing::FakeShell::Event& e) {
    return json::parse(e.payload)["state"] == "running";
  }));
  const fs::path job = jobs::Job::path(film, id);
  const std::string before = testing::read_text(job);
  const Display display;

  struct Case { const char* name; std::map<std::string, std::optional<std::string>> env; };
  const Case cases[] = {
      {"the same configuration folder", {}},
      {"another configuration folder", {{"XDG_CONFIG_HOME", (testing::home() / "elsewhere").string()}}},
  };
  for (const auto& c : cases) {
    testing::write_text(job, before);  // as the running job last saved it, whatever a case before did
    // Left running by a studio that was killed: nobody runs it now.
    testing::save_job(film, "voice-0", jobs::JobState::Running, 5);
    const std::string err = start_studio_until_swept(display, c.env);
    ASSERT_NE(err.find("helpers: "), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(jobs::Job::load(jobs::Job::path(film, "voice-0")).state, jobs::JobState::Paused) << c.name;
    EXPECT_EQ(testing::read_text(job), before) << c.name;
  }

  ASSERT_TRUE(lib.fake.running.pause({film, id}));
  lib.fake.running.close();
  EXPECT_EQ(jobs::Job::load(job).state, jobs::JobState::Paused);
}

}  // namespace
}  // namespace varnelle::app
#endif
