// Running: the process-wide registry of running jobs, from a job's folder
// and id to the stop source that pauses the job's task, and the owner of the
// tasks' threads. A job is known by its folder and its id together: ids are
// made from a request alone, so two films can each have a job of one id (two
// films published into one series), and neither may take the other's place.
// One mutex, held for one map operation at a time; no other lock under it.
#pragma once
#include <atomic>
#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace varnelle::jobs {

// A job as the registry knows it: its film folder, in the one form this
// process gives a folder (path_key(): the same folder however it was named),
// and its id.
struct JobKey {
  JobKey(const std::filesystem::path& dir, std::string id);
  std::string dir;
  std::string id;
  auto operator<=>(const JobKey&) const = default;
};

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

  // Registers the job with its pause flag; false when it is present. Once
  // the registry is closing, a new job is registered already paused, so a
  // task that starts another (a full dub's next step) does not hold up the quit.
  bool add(const JobKey& job, std::stop_source source);
  // Removes the job; nothing when it is absent.
  void remove(const JobKey& job);
  bool has(const JobKey& job) const;
  // Raises the job's pause flag; false when it is not running.
  bool pause(const JobKey& job);
  // The jobs registered at this moment.
  std::set<JobKey> jobs() const;
  // Those of them whose id is `id`, whatever their folder.
  std::vector<JobKey> with_id(const std::string& id) const;

  // Runs `task` on a thread of its own, which the registry owns and joins.
  void launch(std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  mutable std::mutex mutex_;
  std::map<JobKey, std::stop_source> jobs_;
  bool closing_ = false;
  std::mutex workers_mutex_;
  std::list<Worker> workers_;
};

}  // namespace varnelle::jobs
