#include "core/jobs/task.hpp"

#include <memory>

#include "base/error.hpp"
#include "core/jobs/run.hpp"

namespace varnelle::jobs {

Task::Task(App app, Job job, std::stop_token token)
    : app_(app), job_(std::move(job)), token_(std::move(token)), registered_(true) {}

Task::Task(Task&& other) noexcept
    : app_(other.app_),
      job_(std::move(other.job_)),
      token_(std::move(other.token_)),
      registered_(std::exchange(other.registered_, false)) {}

Task::~Task() {
  if (registered_) app_.running.remove(job_.id);
}

Job Task::run() {
  struct Leave {
    Task& task;
    ~Leave() {
      task.app_.running.remove(task.job_.id);
      task.registered_ = false;
    }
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

Task track(App app, const std::string& id, const std::function<Job()>& build) {
  if (!is_job_id(id)) throw Error::message("That is not a job.");
  std::stop_source source;
  std::stop_token token = source.get_token();
  if (!app.running.add(id, std::move(source)))
    throw Error::message(kAlreadyRunning);
  Job job;
  try {
    job = build();
  } catch (...) {
    app.running.remove(id);
    throw;
  }
  if (job.id != id) {
    app.running.remove(id);
    throw Error::message("This job is not the one that was asked for.");
  }
  return Task(app, std::move(job), std::move(token));
}

Task track(App app, Job job) {
  std::string id = job.id;
  return track(app, id, [&job] { return std::move(job); });
}

namespace {

Job launch(App app, Task task) {
  Job reply = task.job();
  auto shared = std::make_shared<Task>(std::move(task));
  app.running.launch([shared] { shared->run(); });
  return reply;
}

}  // namespace

Job spawn(App app, Job job) {
  if (app.running.has(job.id)) {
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
  if (app.running.has(id)) {
    try {
      return Job::load(Job::path(dir, id));
    } catch (const Error&) {
      throw Error::message(kAlreadyRunning);
    }
  }
  return launch(app, track(app, id, build));
}

}  // namespace varnelle::jobs
