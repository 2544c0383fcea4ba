#include "core/jobs/running.hpp"

namespace varnelle::jobs {

bool Running::add(const std::string& id, std::stop_source source) {
  std::lock_guard lock(mutex_);
  return jobs_.emplace(id, std::move(source)).second;
}

void Running::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  jobs_.erase(id);
}

bool Running::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return jobs_.count(id) != 0;
}

bool Running::pause(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  it->second.request_stop();
  return true;
}

}  // namespace varnelle::jobs
