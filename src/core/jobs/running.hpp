// Running: the process-wide registry of running jobs, from job id to the
// stop source that pauses the job's task. One mutex, no global lock.
#pragma once
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace varnelle::jobs {

class Running {
 public:
  // Registers `id` with a fresh pause flag; false when the id is present.
  bool add(const std::string& id, std::stop_source source);
  // Removes `id`; nothing when it is absent.
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  // Raises the pause flag of `id`; false when the id is not running.
  bool pause(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::stop_source> jobs_;
};

}  // namespace varnelle::jobs
