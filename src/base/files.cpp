#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/error.hpp"

namespace varnelle {
namespace fs = std::filesystem;

namespace {

// Writers that share one temporary file take turns; the lock is keyed by the
// temporary path and dropped when nobody holds it.
class TemporaryLocks {
 public:
  void lock(const std::string& key) {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [&] { return held_.count(key) == 0; });
    held_.emplace(key, true);
  }
  void unlock(const std::string& key) {
    {
      std::lock_guard guard(mutex_);
      held_.erase(key);
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::map<std::string, bool> held_;
};

TemporaryLocks& temporary_locks() {
  static TemporaryLocks locks;
  return locks;
}

void write_all(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::io(std::error_code(errno, std::system_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error::io(std::error_code(err, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw Error::io(std::error_code(errno, std::system_category()));
}


std::string read_all(int fd) {
  if (fd < 0) throw Error::io(std::error_code(errno, std::system_category()));
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error::io(std::error_code(err, std::system_category()));
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string read_bytes(const std::filesystem::path& path) { return read_all(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string read_bytes_at(int dir_fd, const char* name) {
  return read_all(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
}

fs::path temporary_path(const fs::path& target) {
  fs::path name = target.filename();
  const std::string& s = name.native();
  auto dot = s.rfind('.');
  // A leading dot alone does not start an extension.
  if (dot == std::string::npos || dot == 0) return target.parent_path() / (s + ".tmp~");
  return target.parent_path() / (s.substr(0, dot) + ".tmp~");
}

void write_atomic(const fs::path& target, std::string_view bytes) {
  fs::path temp = temporary_path(target);
  auto& locks = temporary_locks();
  locks.lock(temp.native());
  try {
    write_all(temp, bytes);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw Error::io(std::error_code(errno, std::system_category()));
    }
  } catch (...) {
    locks.unlock(temp.native());
    throw;
  }
  locks.unlock(temp.native());
}

}  // namespace varnelle
