// A job's hold: a job that another process runs is neither resumed, started
// again nor discarded here, and a hold whose process was killed keeps
// nothing.
#include "core/jobs/hold.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "core/jobs/control.hpp"
#include "core/jobs/run.hpp"
#include "core/jobs/task.hpp"
#include "fakes/fake_shell.hpp"
#include "support/files.hpp"
#include "support/other_holder.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::jobs::hold_test {
namespace {

namespace fs = std::filesystem;
using varnelle::testing::OtherHolder;
using varnelle::testing::read_text;
using varnelle::testing::write_text;

// One part, which notes whether the job's hold was taken while it ran.
std::atomic<bool> g_held_while_running{false};
struct NoteHold : Steps {
  void part(std::uint32_t, Ctx& ctx) override { g_held_while_running = !take_hold(ctx.job.dir, ctx.job.id); }
};

TEST(JobsHold, AJobAnotherProcessRunsIsLeftAloneUntilThatProcessIsKilled) {
  varnelle::testing::FakeApp fake;
  register_kind(Tool::Split, [](Job&) { return std::make_unique<NoteHold>(); });
  const fs::path dir = varnelle::testing::temp_dir("film");
  const std::string id = "split-0123456789ab";
  int builds = 0;
  // A changed request: building it would wipe the work folder.
  const auto build = [&] {
    ++builds;
    return Job::resume_or_new(dir, id, Tool::Split, {}, json::Value{{"changed", true}}, 1);
  };
  Job job = Job::resume_or_new(dir, id, Tool::Split, {}, json::Value::object(), 1);
  job.state = JobState::Running;
  job.save();
  write_text(job.make_work_dir() / "reply.json", "paid for");
  const std::string record = read_text(Job::path(dir, id));

  OtherHolder other(hold_file(dir, id));
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"resume", [&] { resume(fake.app, dir, id); }},
      {"a start of a changed request", [&] { start(fake.app, dir, id, build); }},
      {"discard", [&] { discard(fake.running, dir, id); }},
  };
  for (const auto& c : cases) {
    try {
      c.act();
      ADD_FAILURE() << c.name << " went on";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), kRunsElsewhere) << c.name;
    }
    EXPECT_EQ(read_text(Job::path(dir, id)), record) << c.name;
    EXPECT_EQ(read_text(job.work_dir() / "reply.json"), "paid for") << c.name;
    EXPECT_TRUE(fake.running.jobs().empty()) << c.name;
  }
  EXPECT_EQ(builds, 0);

  // Killed, the other process leaves its file without its lock: nothing is held.
  other.kill();
  ASSERT_TRUE(fs::exists(hold_file(dir, id)));
  EXPECT_EQ(resume(fake.app, dir, id).state, JobState::Running);
  testing::within(testing::hang_bound(), [&] { return !fake.running.has({dir, id}); });
  ASSERT_FALSE(fake.running.has({dir, id}));
  EXPECT_EQ(Job::load(Job::path(dir, id)).state, JobState::Done);
  EXPECT_TRUE(g_held_while_running);
  // Let go once the job had saved how it ended, and its file with it.
  EXPECT_FALSE(fs::exists(hold_file(dir, id)));
  EXPECT_EQ(read_text(job.work_dir() / "reply.json"), "paid for");
  EXPECT_NO_THROW(discard(fake.running, dir, id));
  EXPECT_FALSE(fs::exists(Job::path(dir, id)));
}

}  // namespace
}  // namespace varnelle::jobs::hold_test
