// Starting jobs: a job's task runs its part loop once, reports every change
// to the page as "job://progress", and takes the job out of the registry
// when it ends, however it ends. A job is registered by its folder and id,
// and its hold (hold.hpp) taken, before it is built or rebuilt, so nothing
// is wiped or rewritten under a running task, this studio's or another's; a
// job of the same id in another folder is another job.
#pragma once
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/files.hpp"
#include "core/app.hpp"
#include "core/jobs/hold.hpp"
#include "core/jobs/job.hpp"

namespace varnelle::jobs {

// What a start of a job that is running is refused with.
inline constexpr const char* kAlreadyRunning = "This job is already running.";

class Task {
 public:
  Task(Task&& other) noexcept;
  Task& operator=(Task&&) = delete;
  ~Task();  // a task that never ran gives its hold and its id back

  // Runs the part loop on this thread; the job as it ended.
  Job run();
  const Job& job() const { return job_; }

 private:
  friend Task track(App app, const std::filesystem::path& dir, const std::string& id,
                    const std::function<Job()>& build);
  Task(App app, JobKey key, Job job, std::stop_token token, FileLock hold);
  // Lets go of the hold, then of the registration: a start in this studio
  // that finds the job free never finds the hold taken.
  void give_back();

  App app_;
  JobKey key_;  // as registered, whatever becomes of the folder's name meanwhile
  Job job_;
  std::stop_token token_;
  std::optional<FileLock> hold_;
  bool registered_;
};

// Registers the job `id` of the folder `dir` with a new pause flag, takes its
// hold, then builds it with `build` and returns the job's task, not yet run;
// `build` makes the job of that folder. Throws "This job is already running."
// when that job is registered, kRunsElsewhere when another process holds it,
// and whatever the hold or `build` throws (the job is then given back).
Task track(App app, const std::filesystem::path& dir, const std::string& id, const std::function<Job()>& build);
Task track(App app, Job job);

// Starts the job's task on a thread of its own and returns what a start
// command answers: a copy of the job as given. When it is already running,
// nothing starts and the answer is the running job's saved record (the given
// job when that cannot be read). A job another process holds is refused as
// track() refuses it.
Job spawn(App app, Job job);

// What every job kind's start command does: when the job `id` of `dir` is
// running, answers its saved record; otherwise builds the job with `build`
// (as a rule Job::resume_or_new) while it is registered and held, and starts
// it as spawn() does.
Job start(App app, const std::filesystem::path& dir, const std::string& id,
          const std::function<Job()>& build);

}  // namespace varnelle::jobs
