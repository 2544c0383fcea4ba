// Running: the process-wide registry of running jobs, from job id to the stop
// source that pauses the job's task, and the owner of the tasks' threads.
// One mutex, held for one map operation at a time; no other lock under it.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace varnelle::jobs {

// How long quitting waits for the calls under way: long enough for a slow
// site to answer, short enough that a studio closed by the user ends.
inline constexpr std::chrono::minutes kQuitBound{2};

class Running {
 public:
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Pauses every running job and waits for the tasks' threads, so no task
  // outlives the registry and the shell it reports to, then for the calls
  // under way that the jobs left to run to their end (lasting.hpp), until
  // `bound` after the close began. False when a call is still under way
  // then: the process must end at once, without running the destructors of
  // objects that live for the whole process, which the call's thread may
  // still use. Such a call's outcome is lost; its job is left paused, as
  // the next start's sweep finds it, and its next run asks the site again.
  // The shell closes the registry while it still stands; the destructor only
  // repeats it.
  bool close(std::chrono::steady_clock::duration bound = kQuitBound);
  // Undoes close() for a close that ended with the studio kept open (the
  // user is told first of what the quit could not keep): jobs start again as
  // they are started, not paused at once.
  void reopen();
  ~Running();

  // Registers `id` with its pause flag; false when the id is present. Once
  // the registry is closing, a new id is registered already paused, so a task
  // that starts another (a full dub's next step) does not hold up the quit.
  bool add(const std::string& id, std::stop_source source);
  // Removes `id`; nothing when it is absent.
  void remove(const std::string& id);
  bool has(const std::string& id) const;
  // Raises the pause flag of `id`; false when the id is not running.
  bool pause(const std::string& id);
  // The ids registered at this moment.
  std::set<std::string> ids() const;

  // Runs `task` on a thread of its own, which the registry owns and joins.
  void launch(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::stop_source> jobs_;
  bool closing_ = false;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
};

}  // namespace varnelle::jobs
