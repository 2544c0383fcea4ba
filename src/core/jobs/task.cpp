/*
 * Turns a job record into a running task. spawn() and start() answer with a record when the
 * registry already has the job; otherwise track() claims it and launch() runs it on a registry
 * thread. The claim is a registration plus a hold, owned by the Task that track() returns until
 * run() ends or the Task is destroyed.
 */
#include "core/jobs/task.hpp"

#include <memory>

#include "base/error.hpp"
#include "core/jobs/run.hpp"

namespace varnelle::jobs {

Task::Task(App app, JobKey key, Job job, std::stop_token token, FileLock hold)
    : app_(app),
      key_(std::move(key)),
      job_(std::move(job)),
      token_(std::move(token)),
      hold_(std::move(hold)),
      registered_(true) {}

Task::Task(Task&& other) noexcept
    : app_(other.app_),
      key_(other.key_),
      job_(std::move(other.job_)),
      token_(std::move(other.token_)),
      hold_(std::move(other.hold_)),
      registered_(std::exchange(other.registered_, false)) {
  // A moved-from optional still counts as engaged, so it is emptied by hand.
  other.hold_.reset();
}

Task::~Task() { give_back(); }

// Runs twice for a task that ran, from run() and the destructor; the cleared flag keeps the second
// call from removing a later registration under the same key.
void Task::give_back() {
  hold_.reset();
  if (registered_) app_.running.remove(key_);
  registered_ = false;
}

Job Task::run() {
  struct Leave {
    Task& task;
    ~Leave() { task.give_back(); }
  } leave{*this};
  Shell& shell = app_.shell;
  Report report = [&shell](const Job& job) {
    try {
      shell.emit("job://progress", job.compact());
    } catch (...) {
      // A record that cannot be sent is still in its file, which the page polls.
    }
  };
  job_ = jobs::run(std::move(job_), PauseSignal(token_), report);
  return job_;
}

Task track(App app, const std::filesystem::path& dir, const std::string& id, const std::function<Job()>& build) {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  std::stop_source source;
  std::stop_token token = source.get_token();
  JobKey key(dir, id);
  if (!app.running.add(key, std::move(source)))
    throw Error::message(kAlreadyRunning);
  try {
    std::optional<FileLock> hold = take_hold(dir, id);
    if (!hold) throw Error::message(kRunsElsewhere);
    Job job = build();
    if (job.id != id || JobKey(job.dir, job.id) != key)
      throw Error::message("This job is not the one that was asked for.");
    return Task(app, std::move(key), std::move(job), std::move(token), std::move(*hold));
  } catch (...) {
    app.running.remove(key);  // the hold is let go first, as the try block ends
    throw;
  }
}

Task track(App app, Job job) {
  // Copied first, because the build callback moves the job out while track() still needs both.
  std::string id = job.id;
  std::filesystem::path dir = job.dir;
  return track(app, dir, id, [&job] { return std::move(job); });
}

namespace {

Job launch(App app, Task task) {
  Job reply = task.job();
  // std::function needs a copyable callable and a Task can only be moved, hence the shared
  // pointer.
  auto shared = std::make_shared<Task>(std::move(task));
  app.running.launch([shared] { shared->run(); });
  return reply;
}

}  // namespace

Job spawn(App app, Job job) {
  if (app.running.has({job.dir, job.id})) {
    try {
      return Job::load(Job::path(job.dir, job.id));
    } catch (const Error&) {
      return job;
    }
  }
  return launch(app, track(app, std::move(job)));
}

Job start(App app, const std::filesystem::path& dir, const std::string& id,
          const std::function<Job()>& build) {
  // Only a shortcut: two starts at once can both pass it, and add() in track() then refuses the
  // later one while the first is registered.
  if (app.running.has({dir, id})) {
    try {
      return Job::load(Job::path(dir, id));
    } catch (const Error&) {
      throw Error::message(kAlreadyRunning);
    }
  }
  return launch(app, track(app, dir, id, build));
}

}  // namespace varnelle::jobs
