/*
 * Derives a job's lock file from its id and tries to take that lock, answering none when it is
 * held.
 */
#include "core/jobs/hold.hpp"

#include <system_error>

#include "base/error.hpp"
#include "core/jobs/job.hpp"

namespace varnelle::jobs {
namespace fs = std::filesystem;

fs::path hold_file(const fs::path& dir, std::string_view id) {
  // Job::path throws for a bad id, so take_hold makes no folder for one.
  return Job::path(dir, id).replace_extension(".lock");
}

std::optional<FileLock> take_hold(const fs::path& dir, std::string_view id) {
  return take_hold_file(hold_file(dir, id));
}

std::optional<FileLock> take_hold_file(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error::io(ec);
  return FileLock::try_take(file);
}

}  // namespace varnelle::jobs
