/*
 * Tries an atomic write and, when that throws, keeps the bytes in one process-wide map keyed by
 * path. A retry first takes the bytes out of the map and then goes through the same write, so
 * another failure puts them back.
 */
#include "core/jobs/unwritten.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/files.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;

namespace {

struct Unwritten {
  std::mutex mutex;
  std::map<fs::path, std::string> held;
};

Unwritten& unwritten() {
  // Never destroyed: a job's thread may still write while the process exits.
  static Unwritten* t = new Unwritten;
  return *t;
}

void hold(const fs::path& file, std::string bytes) {
  Unwritten& t = unwritten();
  std::lock_guard lock(t.mutex);
  // A later failure for the same path replaces the older bytes.
  t.held.insert_or_assign(file, std::move(bytes));
}

std::optional<std::string> take(const fs::path& file) {
  Unwritten& t = unwritten();
  std::lock_guard lock(t.mutex);
  const auto found = t.held.find(file);
  if (found == t.held.end()) return std::nullopt;
  std::string bytes = std::move(found->second);
  t.held.erase(found);
  return bytes;
}

}  // namespace

void write_or_hold(const fs::path& file, std::string bytes) {
  try {
    // Passed without a move, so the catch block still has the bytes to hold.
    write_atomic(file, bytes);
  } catch (...) {
    hold(file, std::move(bytes));
    throw;
  }
}

bool write_held(const fs::path& file) {
  std::optional<std::string> bytes = take(file);
  if (!bytes) return false;
  write_or_hold(file, std::move(*bytes));
  return true;
}

}  // namespace varnelle::jobs
