#include "core/jobs/running.hpp"

#include <vector>

#include "base/files.hpp"
#include "core/jobs/lasting.hpp"

namespace varnelle::jobs {

Running::~Running() { close(); }

bool Running::close(std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A task may start another (a full dub runs its steps), so repeat until no
  // thread is left.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (auto& [job, source] : jobs_) source.request_stop();
    }
    std::list<Worker> workers;
    {
      std::lock_guard lock(workers_mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& w : workers) w.thread.join();
  }
  // What a paused job was having made elsewhere is recorded before the
  // studio goes, or its next start would ask for it a second time.
  return wait_for_lasting_calls(deadline);
}

void Running::reopen() {
  std::lock_guard lock(mutex_);
  closing_ = false;
}

JobKey::JobKey(const std::filesystem::path& dir, std::string id) : dir(path_key(dir).native()), id(std::move(id)) {}

bool Running::add(const JobKey& job, std::stop_source source) {
  std::lock_guard lock(mutex_);
  if (closing_) source.request_stop();
  return jobs_.emplace(job, std::move(source)).second;
}

void Running::remove(const JobKey& job) {
  std::lock_guard lock(mutex_);
  jobs_.erase(job);
}

bool Running::has(const JobKey& job) const {
  std::lock_guard lock(mutex_);
  return jobs_.count(job) != 0;
}

bool Running::pause(const JobKey& job) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return false;
  it->second.request_stop();
  return true;
}

std::set<JobKey> Running::jobs() const {
  std::lock_guard lock(mutex_);
  std::set<JobKey> out;
  for (const auto& [job, source] : jobs_) out.insert(job);
  return out;
}

std::vector<JobKey> Running::with_id(const std::string& id) const {
  std::lock_guard lock(mutex_);
  std::vector<JobKey> out;
  for (const auto& [job, source] : jobs_)
    if (job.id == id) out.push_back(job);
  return out;
}

void Running::launch(std::function<void()> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), ended] {
    try {
      task();
    } catch (...) {
      // A task keeps its own outcome in its job file; nothing may end the process.
    }
    ended->store(true);
  });
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(workers_mutex_);
    // Threads of tasks that have ended are joined here, so the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    workers_.push_back({std::move(thread), std::move(ended)});
  }
  for (auto& t : finished) t.join();
}

}  // namespace varnelle::jobs
