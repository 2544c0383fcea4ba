// Chains: the process-wide set of film folders that have a running full dub.
#pragma once
#include <mutex>
#include <set>
#include <string>

namespace varnelle::chain {

class Chains {
 public:
  // Adds `dir`; false when a full dub of that folder already runs.
  bool add(const std::string& dir) {
    std::lock_guard lock(mutex_);
    return dirs_.insert(dir).second;
  }
  void remove(const std::string& dir) {
    std::lock_guard lock(mutex_);
    dirs_.erase(dir);
  }
  bool contains(const std::string& dir) const {
    std::lock_guard lock(mutex_);
    return dirs_.count(dir) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> dirs_;
};

}  // namespace varnelle::chain
