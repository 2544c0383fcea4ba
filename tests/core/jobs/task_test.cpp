// Running jobs end to end: a small job kind whose parts run real child
// processes and real HTTP against a fake service on 127.0.0.1.
#include "core/jobs/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/jobs/control.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/run.hpp"
#include "fakes/fake_shell.hpp"
#include "fakes/http_server.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/pause_bound.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::jobs::task_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using varnelle::testing::kPauseBound;
using varnelle::testing::FakeApp;
using varnelle::testing::FakeServer;
using varnelle::testing::process_gone;
using varnelle::testing::read_text;


// Three parts: a child process that waits until a gate file exists, an HTTP
// fetch, and a quick child. Each part notes its number in "ran" in the work
// folder once it has succeeded.
struct ProbeParts : Steps {
  std::string url;
  fs::path gate;

  explicit ProbeParts(const Job& job)
      : url(job.settings.at("url").get<std::string>()), gate(job.settings.at("gate").get<std::string>()) {}

  void part(std::uint32_t i, Ctx& ctx) override {
    fs::path work = ctx.job.work_dir();
    fs::create_directories(work);
    if (i == 0) {
      ctx.note("Waiting for the gate");
      std::string script = "echo $$ > pid; while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done";
      process::Command cmd{"/bin/sh", {"-c", script}, {}, work};
      auto out = ctx.pause.until([&](std::stop_token t) { return process::run(cmd, t); });
      if (!out.success()) throw Error::failed("the gate", out.status_text());
    } else if (i == 1) {
      ctx.note("Fetching");
      auto reply = ctx.pause.until([&](std::stop_token t) { return http::send({http::Method::Get, url}, t); });
      if (!reply.ok())
        throw Error::message("The test service answered " + std::to_string(reply.status) + ". Resume to try again.");
      ctx.fraction(1.0f);
    } else {
      auto out = ctx.pause.until([&](std::stop_token t) {
        return process::run({"/bin/sh", {"-c", "exit 0"}, {}, {}}, t);
      });
      if (!out.success()) throw Error::failed("the last step", out.status_text());
    }
    std::ofstream(work / "ran", std::ios::app) << i << "\n";
  }
};

// The fake service: "/data" answers 200, 500 while `failures` is above 0, or
// streams without end while `slow` is set (noting that it began).
struct Service {
  FakeServer server;
  std::atomic<int> failures{0};
  std::atomic<bool> slow{false};
  std::atomic<bool> streaming{false};

  Service() {
    server.routes().Get("/data", [this](const httplib::Request&, httplib::Response& res) {
      if (failures > 0) {
        --failures;
        res.status = 500;
        return;
      }
      if (!slow) {
        res.set_content("data", "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        streaming = true;
        while (!server.stopping() && sink.is_writable() && sink.write("x\n", 2)) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
    server.start();
  }
};

struct Fixture {
  Service service;
  FakeApp fake;  // after the service: its jobs end before the service goes
  fs::path dir = varnelle::testing::temp_dir("film");
  fs::path gate = dir / "gate";
  std::string id = "download-0123456789ab";
  int builds = 0;

  Fixture() {
    register_kind(Tool::Download, [](Job& job) { return std::make_unique<ProbeParts>(job); });
  }

  json::Value settings() const {
    return json::Value{{"url", service.server.url("/data")}, {"gate", gate.string()}};
  }

  Job start(json::Value with) {
    return jobs::start(fake.app, dir, id, [&, with] {
      ++builds;
      return Job::resume_or_new(dir, id, Tool::Download, {dir / "film.mp4"}, with, 3);
    });
  }
  Job start() { return start(settings()); }

  // The job records sent to the page so far.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    for (const auto& p : fake.shell.payloads("job://progress")) out.push_back(json::parse(p));
    return out;
  }
  // Waits for a report whose state is `state` (after the first `skip` reports).
  bool reaches(const std::string& state, std::size_t skip = 0) const {
    std::size_t seen = 0;
    return fake.shell.wait_for([&](const varnelle::testing::FakeShell::Event& e) {
      return e.name == "job://progress" && seen++ >= skip && json::parse(e.payload)["state"] == state;
    });
  }
  bool reaches_note(const std::string& note) const {
    return fake.shell.wait_for([&](const varnelle::testing::FakeShell::Event& e) {
      return json::parse(e.payload)["note"] == note;
    });
  }
  // When the first report in state `state` was emitted.
  Clock::time_point reported(const std::string& state) const {
    for (const auto& e : fake.shell.events())
      if (json::parse(e.payload)["state"] == state) return e.at;
    return Clock::time_point::max();
  }
  // Waits until the task has left the registry.
  bool leaves() const {
    testing::within(testing::hang_bound(), [&] { return !fake.running.has(key()); });
    return !fake.running.has(key());
  }
  JobKey key() const { return {dir, id}; }
  std::string ran() const { return read_text(dir / ".work" / id / "ran"); }
  Job saved() const { return Job::load(Job::path(dir, id)); }
  void open_gate() const { std::ofstream(gate) << "open"; }
};


TEST(RunningJobs, StartReportsEveryStepInOrderAndEnds) {
  Fixture f;
  f.open_gate();
  Job reply = f.start();
  EXPECT_EQ(reply.state, JobState::Queued);  // the answer is the job before its task began
  ASSERT_TRUE(f.reaches("done"));
  ASSERT_TRUE(f.leaves());

  std::vector<std::string> seen;
  for (const auto& r : f.records())
    seen.push_back(r["state"].get<std::string>() + " | " + r["note"].get<std::string>() + " | " +
                   r["log"].back()["text"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "running |  | Started",
                      "running | Waiting for the gate | Started",
                      "running |  | Part 1 of 3 finished",
                      "running | Fetching | Part 1 of 3 finished",
                      "running | Fetching | Part 1 of 3 finished",  // the fraction
                      "running |  | Part 2 of 3 finished",
                      "running |  | Part 3 of 3 finished",
                      "done | Finished | Finished",
                  }));
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
  EXPECT_EQ(f.saved().state, JobState::Done);
}

TEST(RunningJobs, AFailureIsRecordedAndTheJobResumesAtTheFailedPart) {
  Fixture f;
  f.open_gate();
  f.service.failures = 1;
  f.start();
  ASSERT_TRUE(f.reaches("failed"));
  ASSERT_TRUE(f.leaves());
  Job failed = f.saved();
  EXPECT_EQ(failed.error, "The test service answered 500. Resume to try again.");
  EXPECT_EQ(failed.log_lines.back().text, "Failed: The test service answered 500. Resume to try again.");
  EXPECT_EQ(failed.parts_done, 1u);

  // The same request finds the failed job and goes on from its failed part.
  Job reply = f.start();
  EXPECT_EQ(reply.state, JobState::Failed);
  ASSERT_TRUE(f.reaches("done"));
  ASSERT_TRUE(f.leaves());
  Job done = f.saved();
  EXPECT_FALSE(done.error);
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
  std::vector<std::string> lines;
  for (const auto& l : done.log_lines) lines.push_back(l.text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Resumed at part 2 of 3"), lines.end());
}

TEST(RunningJobs, APauseEndsAChildProcessAtOnceAndResumeRunsTheRest) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.reaches_note("Waiting for the gate"));
  fs::path pid_file = f.dir / ".work" / f.id / "pid";
  testing::within(testing::hang_bound(), [&] { return !read_text(pid_file).empty(); });
  int pid = std::stoi(read_text(pid_file));

  auto asked = Clock::now();
  ASSERT_TRUE(f.fake.running.pause(f.key()));
  ASSERT_TRUE(f.reaches("paused"));
  EXPECT_LT(f.reported("paused") - asked, kPauseBound);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(f.leaves());
  Job paused = f.saved();
  EXPECT_EQ(paused.note, "Paused");
  EXPECT_EQ(paused.log_lines.back().text, "Paused during part 1");
  EXPECT_FALSE(f.fake.running.pause(f.key()));

  // Resuming the saved record (as the resume command does) runs part 1 again and the rest.
  f.open_gate();
  spawn(f.fake.app, paused);
  ASSERT_TRUE(f.reaches("done", f.records().size()));
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
}

TEST(RunningJobs, APauseEndsAnHttpTransferAtOnceAndResumeRunsOnlyTheUnfinishedParts) {
  Fixture f;
  f.open_gate();
  f.service.slow = true;
  f.start();
  testing::within(testing::hang_bound(), [&] { return f.service.streaming.load(); });
  ASSERT_TRUE(f.service.streaming);

  auto asked = Clock::now();
  ASSERT_TRUE(f.fake.running.pause(f.key()));
  ASSERT_TRUE(f.reaches("paused"));
  EXPECT_LT(f.reported("paused") - asked, kPauseBound);
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.saved().log_lines.back().text, "Paused during part 2");
  EXPECT_EQ(f.ran(), "0\n");

  f.service.slow = false;
  std::size_t before = f.records().size();
  f.start();
  ASSERT_TRUE(f.reaches("done", before));
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
  EXPECT_EQ(f.records()[before]["log"].back()["text"], "Resumed at part 2 of 3");
}

TEST(RunningJobs, ARunningJobIsNeverRebuiltOrWiped) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.reaches_note("Waiting for the gate"));
  fs::path pid_file = f.dir / ".work" / f.id / "pid";
  testing::within(testing::hang_bound(), [&] { return fs::exists(pid_file); });
  const std::string file_before = read_text(Job::path(f.dir, f.id));

  // A changed request for the same id answers the running job's saved record.
  json::Value changed = f.settings();
  changed["extra"] = 1;
  Job reply = f.start(changed);
  EXPECT_EQ(f.builds, 1);
  EXPECT_EQ(reply.state, JobState::Running);
  EXPECT_EQ(reply.pretty(), f.saved().pretty());
  EXPECT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(read_text(Job::path(f.dir, f.id)), file_before);

  // A resume of the running id starts nothing; two starts that meet are refused.
  EXPECT_EQ(spawn(f.fake.app, reply).pretty(), f.saved().pretty());
  try {
    track(f.fake.app, reply);
    ADD_FAILURE() << "tracked twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "This job is already running.");
  }
  EXPECT_EQ(f.fake.running.jobs(), std::set<JobKey>{f.key()});

  f.open_gate();
  ASSERT_TRUE(f.reaches("done"));
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
}

TEST(RunningJobs, JobsOfDifferentIdsRunSideBySide) {
  Fixture f;
  std::string other = "download-ba9876543210";
  f.start();
  jobs::start(f.fake.app, f.dir, other, [&] {
    return Job::resume_or_new(f.dir, other, Tool::Download, {}, f.settings(), 3);
  });
  testing::within(testing::hang_bound(), [&] { return f.fake.running.jobs().size() >= 2; });
  EXPECT_EQ(f.fake.running.jobs(), (std::set<JobKey>{f.key(), {f.dir, other}}));
  ASSERT_TRUE(f.reaches_note("Waiting for the gate"));
  EXPECT_TRUE(f.fake.running.has(f.key()) && f.fake.running.has({f.dir, other}));
  f.open_gate();
  testing::within(testing::hang_bound(), [&] { return f.fake.running.jobs().empty(); });
  EXPECT_TRUE(f.fake.running.jobs().empty());
  EXPECT_EQ(Job::load(Job::path(f.dir, other)).state, JobState::Done);
  EXPECT_EQ(f.saved().state, JobState::Done);
}

// Two films each with a job of one id (two films published into one series):
// each is a job of its own, to start, answer, pause and discard, and a folder
// written another way is the same folder.
TEST(RunningJobs, AJobOfTheSameIdInAnotherFolderIsAnotherJob) {
  Fixture f;
  const fs::path other = varnelle::testing::temp_dir("film B");
  const fs::path same = f.dir / "." / "";  // the fixture's folder, written another way
  f.start();
  ASSERT_TRUE(f.reaches_note("Waiting for the gate"));
  const auto start_in = [&](const fs::path& dir) {
    return jobs::start(f.fake.app, dir, f.id, [&] {
      ++f.builds;
      return Job::resume_or_new(dir, f.id, Tool::Download, {dir / "film.mp4"}, f.settings(), 3);
    });
  };

  // The other folder's start builds and runs its own job.
  const Job theirs = start_in(other);
  EXPECT_EQ(f.builds, 2);
  EXPECT_EQ(theirs.dir, other);
  EXPECT_EQ(theirs.state, JobState::Queued);
  testing::within(testing::hang_bound(), [&] { return f.fake.running.jobs().size() >= 2; });
  EXPECT_EQ(f.fake.running.jobs(), (std::set<JobKey>{f.key(), {other, f.id}}));
  // The same folder, however written, is answered with its running job.
  const std::string record = read_text(Job::path(f.dir, f.id));
  EXPECT_EQ(start_in(same).state, JobState::Running);
  EXPECT_EQ(f.builds, 2);
  EXPECT_EQ(read_text(Job::path(f.dir, f.id)), record);

  // Pausing one leaves the other running; only the paused one can be discarded.
  ASSERT_TRUE(f.fake.running.pause({other, f.id}));
  ASSERT_TRUE(f.fake.shell.wait_for([&](const varnelle::testing::FakeShell::Event& e) {
    const json::Value job = json::parse(e.payload);
    return job["dir"] == other.string() && job["state"] == "paused";
  }));
  testing::within(testing::hang_bound(), [&] { return !f.fake.running.has({other, f.id}); });
  EXPECT_TRUE(f.fake.running.has({same, f.id}));
  EXPECT_EQ(f.saved().state, JobState::Running);
  EXPECT_NO_THROW(discard(f.fake.running, other, f.id));
  EXPECT_FALSE(fs::exists(Job::path(other, f.id)));
  try {
    discard(f.fake.running, same, f.id);
    ADD_FAILURE() << "a running job was discarded";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Pause the job before starting over.");
  }

  f.open_gate();
  ASSERT_TRUE(f.reaches("done"));
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.ran(), "0\n1\n2\n");
}

TEST(RunningJobs, TheIdAndTheHoldAreGivenBackHoweverTheTaskEnds) {
  Fixture f;
  const auto held = [&] { return !take_hold(f.dir, f.id); };
  // The builder fails: nothing runs and the id is free again.
  EXPECT_THROW(jobs::start(f.fake.app, f.dir, f.id, []() -> Job { throw Error::message("No film."); }), Error);
  EXPECT_FALSE(f.fake.running.has(f.key()));
  EXPECT_FALSE(held());
  // A task that is dropped without running.
  {
    Task unused = track(f.fake.app, Job::resume_or_new(f.dir, f.id, Tool::Download, {}, f.settings(), 3));
    EXPECT_TRUE(held());
  }
  EXPECT_FALSE(f.fake.running.has(f.key()));
  EXPECT_FALSE(held());
  // Parts that cannot be built, with a failure that is not an Error.
  register_kind(Tool::Download, [](Job&) -> std::unique_ptr<Steps> { throw std::runtime_error("bad settings"); });
  f.start();
  ASSERT_TRUE(f.reaches("failed"));
  ASSERT_TRUE(f.leaves());
  EXPECT_EQ(f.saved().error, "bad settings");
  EXPECT_FALSE(held());
  // An id that is not a job id is refused before anything is built.
  EXPECT_THROW(jobs::start(f.fake.app, f.dir, "../x", [&]() -> Job { ++f.builds; return {}; }), Error);
  EXPECT_EQ(f.builds, 1);
}

TEST(RunningJobs, ClosingTheAppPausesRunningJobs) {
  auto dir = varnelle::testing::temp_dir("film");
  std::string id = "download-0123456789ab";
  Service service;
  register_kind(Tool::Download, [](Job& job) { return std::make_unique<ProbeParts>(job); });
  {
    FakeApp fake;
    json::Value settings{{"url", service.server.url("/data")}, {"gate", (dir / "gate").string()}};
    jobs::start(fake.app, dir, id, [&] { return Job::resume_or_new(dir, id, Tool::Download, {}, settings, 3); });
    ASSERT_TRUE(fake.shell.wait_for([](const auto& e) { return json::parse(e.payload)["note"] != ""; }));
    // The shell closes the registry while it and the App still stand: the
    // task has ended and saved its pause by the time close returns.
    fake.app.running.close();
    EXPECT_TRUE(fake.app.running.jobs().empty());
    EXPECT_EQ(Job::load(Job::path(dir, id)).state, JobState::Paused);
  }
  Job job = Job::load(Job::path(dir, id));
  EXPECT_EQ(job.state, JobState::Paused);
  EXPECT_EQ(job.log_lines.back().text, "Paused during part 1");
}

}  // namespace
}  // namespace varnelle::jobs::task_test
