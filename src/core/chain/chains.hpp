// Chains: the process-wide set of film folders that have a running full dub.
// Folders are compared as paths, component by component, so "film" and
// "film/" (or "a//film", "a/./film") name one member. One mutex, held for one
// set operation at a time; nothing else is locked or waited for under it.
#pragma once
#include <filesystem>
#include <mutex>
#include <set>

namespace varnelle::chain {

class Chains {
 public:
  // Adds `dir`; false when a full dub of that folder already runs.
  bool add(const std::filesystem::path& dir) {
    auto key = member(dir);
    std::lock_guard lock(mutex_);
    return dirs_.insert(std::move(key)).second;
  }
  void remove(const std::filesystem::path& dir) {
    auto key = member(dir);
    std::lock_guard lock(mutex_);
    dirs_.erase(key);
  }
  bool contains(const std::filesystem::path& dir) const {
    auto key = member(dir);
    std::lock_guard lock(mutex_);
    return dirs_.count(key) != 0;
  }

  // The folder as a member: its components without empty ones (repeated or
  // trailing separators) and without "." after the first.
  static std::filesystem::path member(const std::filesystem::path& dir) {
    std::filesystem::path out;
    bool first = true;
    for (const auto& part : dir) {
      const bool skip = part.empty() || (!first && part == ".");
      first = false;
      if (!skip) out /= part;
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> dirs_;
};

}  // namespace varnelle::chain
