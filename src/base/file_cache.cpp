#include "base/file_cache.hpp"

#include <dirent.h>
#include <time.h>
#include <algorithm>
#include <cerrno>

#include "base/clock.hpp"

namespace varnelle::file_cache {
namespace {

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::chrono::nanoseconds settle_time() {
  // A day is as good as never, and keeps the sum with the clock in range.
  return std::min<std::chrono::milliseconds>(env_millis("VARNELLE_FILE_SETTLE_MS", std::chrono::seconds(3)),
                                             std::chrono::hours(24));
}

std::optional<Stamp> stamp_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

bool settled(const Stamp& stamp, std::int64_t read_at, std::chrono::nanoseconds settle) {
  // The modification time counts too: a file system without change times
  // (or one that keeps them apart) still moves it on every write.
  return std::max(stamp.mtime_ns, stamp.ctime_ns) <= read_at - settle.count();
}

std::shared_ptr<const FolderEntries> Folders::get(const std::string& path) {
  const std::int64_t read_at_ns = clock_ns();
  // Null with errno as the failing call left it, for the caller's message.
  const auto none = [&] {
    const int error = errno;
    forget(path);
    errno = error;
    return nullptr;
  };
  const auto stamp = stamp_at(AT_FDCWD, path.c_str());
  if (!stamp) return none();
  if (auto entries = kept(path, *stamp)) return *entries;
  // Read after the stamp was taken, the names are never older than it.
  DIR* listing = ::opendir(path.c_str());
  if (!listing) return none();
  auto entries = std::make_shared<FolderEntries>();
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      whole = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries->push_back({std::string(name), entry->d_type});
  }
  ::closedir(listing);
  if (whole)
    keep(path, *stamp, read_at_ns, entries);
  else
    forget(path);
  return entries;
}

std::int64_t clock_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

}  // namespace varnelle::file_cache
