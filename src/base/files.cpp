#include "base/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/folder.hpp"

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

class TemporaryTurn {
 public:
  explicit TemporaryTurn(std::string key) : key_(std::move(key)) { temporary_locks().lock(key_); }
  ~TemporaryTurn() { temporary_locks().unlock(key_); }
  TemporaryTurn(const TemporaryTurn&) = delete;
  TemporaryTurn& operator=(const TemporaryTurn&) = delete;

 private:
  std::string key_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that a failure to close is seen.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw Error::os_error(errno);
  }

 private:
  int fd_;
};

// A file system that cannot flush this kind of file says so with EINVAL or
// ENOTSUP; the write is then as durable as that file system makes it.
void flush(int fd, bool folder) {
  while ((folder ? ::fsync(fd) : ::fdatasync(fd)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOTSUP) return;
    throw Error::os_error(errno);
  }
}

void flush_folder(const fs::path& file) {
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw Error::last_os_error();
  flush(folder.get(), true);
}

enum class Lock { Taken, Held, None };

// An exclusive advisory lock on the open file `fd`, which conflicts with every
// other open file of it, in this process or another. Held: another has it
// and `wait` is false. None: this file system has no locks.
Lock lock(int fd, bool wait) {
  int locked;
  while ((locked = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return Lock::Taken;
  if (errno == EWOULDBLOCK) return Lock::Held;
  if (errno == ENOLCK || errno == ENOTSUP || errno == EINVAL) return Lock::None;
  throw Error::last_os_error();
}

// Whether the open file `fd` is still what `path` names: not renamed,
// removed or replaced since it was opened. Throws what stat fails with but a
// missing name.
bool still_named(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) throw Error::last_os_error();
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    throw Error::last_os_error();
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// `path` opened (created when missing) and locked against every other open
// file of it, in this process or another, with an advisory lock. A taker
// that waited may find the file it locked already renamed or removed by the
// holder before it; it then opens the name afresh. None when `wait` is false
// and another holds it. A file system without locks gives the file unlocked.
std::optional<Fd> open_locked(const fs::path& path, bool wait) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw Error::last_os_error();
    if (lock(fd.get(), wait) == Lock::Held) return std::nullopt;
    if (still_named(fd.get(), path)) return std::optional<Fd>(std::move(fd));
  }
}

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Copies the file `from`, of `size` bytes, to `to`. Every call is repeated
// until it fails outright, so a short copy reports the system's reason (a
// full disk, a size limit), never a guess.
void copy_bytes(int from, int to, off_t size) {
  // In the kernel first (a clone where the file system makes one), by
  // reading and writing where it cannot copy between these two files.
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // Some file systems answer 0 for a file they cannot copy this way.
      if (copied > 0 || size == 0) return;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
    throw Error::os_error(errno);
  }
  std::string buffer(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (got == 0) return;
    write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// `target`'s name with its last extension replaced by `extension`; a name
// without one, or with only a leading dot, gets it appended.
fs::path with_last_extension(const fs::path& target, std::string_view extension) {
  const std::string s = target.filename().native();
  const auto dot = s.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? s : s.substr(0, dot);
  return target.parent_path() / (stem + "." + std::string(extension));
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A writer_path name for `target`, made and locked.
std::pair<fs::path, int> take_scratch_file(const fs::path& target, std::string_view ending) {
  for (;;) {
    fs::path path = writer_path(target, ending);
    // Held: a writer in another process namespace has this process's id; the next name is this one's.
    std::optional<Fd> fd = open_locked(path, false);
    if (!fd) continue;
    // A leftover under this very name (a process of the same id before a restart) starts empty.
    if (::ftruncate(fd->get(), 0) != 0) throw Error::last_os_error();
    return {std::move(path), fd->release()};
  }
}

std::pair<fs::path, int> take_scratch_folder(const fs::path& prefix) {
  for (;;) {
    std::string name = prefix.native() + "XXXXXX";
    if (!::mkdtemp(name.data())) throw Error::last_os_error();
    Fd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 && errno != ENOENT) throw Error::last_os_error();
    // A sweep may take the new folder for a leftover before it is locked and
    // remove it; another is made then.
    if (fd.get() >= 0 && lock(fd.get(), false) != Lock::Held && still_named(fd.get(), name))
      return {fs::path(std::move(name)), fd.release()};
  }
}

// Removes the scratch file or folder `path` when its lock is free.
void remove_if_abandoned(const fs::path& path) {
  // Only files and folders are opened: opening a device may act on it.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !(S_ISREG(named.st_mode) || S_ISDIR(named.st_mode))) return;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode))) return;
  // Held by its writer, or no lock on this file system and so no telling.
  if (lock(fd.get(), false) != Lock::Taken || !still_named(fd.get(), path)) return;
  // Removed while locked, so a writer that opens the name meanwhile finds it gone.
  std::error_code ignored;
  if (S_ISDIR(held.st_mode))
    fs::remove_all(path, ignored);
  else
    fs::remove(path, ignored);
}

}  // namespace

std::string read_bytes(const std::filesystem::path& path) { return read_all(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string read_bytes_at(int dir_fd, const char* name) {
  return read_all(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
}

fs::path temporary_path(const fs::path& target) { return with_last_extension(target, "tmp~"); }

fs::path writer_path(const fs::path& target, std::string_view ending) {
  static std::atomic<std::uint64_t> next{0};
  return with_last_extension(target, fmt::format("{}-{}.{}", ::getpid(), ++next, ending));
}

std::optional<std::string_view> writer_path_stem(std::string_view name, std::string_view ending) {
  // "<stem>.<pid>-<n>.<ending>"
  if (name.size() <= ending.size() + 1 || !name.ends_with(ending) || name[name.size() - ending.size() - 1] != '.')
    return std::nullopt;
  name.remove_suffix(ending.size() + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view own = name.substr(dot + 1);
  const auto dash = own.find('-');
  if (dash == std::string_view::npos || !all_digits(own.substr(0, dash)) || !all_digits(own.substr(dash + 1)))
    return std::nullopt;
  return name.substr(0, dot);
}

void put_in_place(const fs::path& from, const fs::path& to) {
  {
    Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Error::last_os_error();
    flush(fd.get(), false);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) throw Error::os_error(errno);
  flush_folder(to);
}

bool rename_if_free(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw Error::os_error(errno);
  // A file system that cannot refuse to rename onto a name: look first.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)) || ec) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw Error::os_error(errno);
  return true;
}

void copy_whole(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw Error::last_os_error();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw Error::last_os_error();
  const ScratchFile scratch(to, "tmp~");
  Fd out(::open(scratch.path.c_str(), O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) throw Error::last_os_error();
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw Error::last_os_error();
  copy_bytes(in.get(), out.get(), st.st_size);
  out.close();
  put_in_place(scratch.path, to);
}

fs::path path_key(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

std::unique_lock<std::mutex> lock_path(const fs::path& path) {
  static std::mutex table;
  static std::map<std::string, std::unique_ptr<std::mutex>> by_path;
  const fs::path key = path_key(path);
  std::mutex* turn;
  {
    std::lock_guard guard(table);
    auto& slot = by_path[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    turn = slot.get();
  }
  return std::unique_lock(*turn);
}

void make_folder(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(ec);
}

void write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path temp = temporary_path(target);
  const TemporaryTurn turn(temp.native());
  // Held until after the rename, so a writer in another process waiting for
  // this file finds it renamed away and starts on a fresh one.
  Fd fd = std::move(*open_locked(temp, true));
  try {
    if (::ftruncate(fd.get(), 0) != 0) throw Error::last_os_error();
    write_all(fd.get(), bytes);
    // The data reaches the disk before the name does, so a power cut leaves the
    // old file or the new one whole, never an empty one under the target's name.
    flush(fd.get(), false);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw Error::os_error(errno);
  } catch (const Error&) {
    // A failed write (a full disk) gives its bytes back: the part written goes
    // while still locked, so a writer waiting for it starts on a fresh one.
    ::unlink(temp.c_str());
    throw;
  }
  fd.close();
  flush_folder(target);
}

ScratchFile::ScratchFile(const fs::path& target, std::string_view ending)
    : ScratchFile(take_scratch_file(target, ending)) {}

ScratchFile::~ScratchFile() {
  // Removed only while still this writer's: once put in place, the name is free.
  try {
    if (still_named(fd_, path)) ::unlink(path.c_str());
  } catch (const Error&) {
    // Left for the next sweep.
  }
  ::close(fd_);
}

ScratchFolder::ScratchFolder(const fs::path& prefix) : ScratchFolder(take_scratch_folder(prefix)) {}

ScratchFolder::~ScratchFolder() {
  try {
    std::error_code ignored;
    if (still_named(fd_, path)) fs::remove_all(path, ignored);
  } catch (const Error&) {
    // Left for the next sweep.
  }
  ::close(fd_);
}

bool ScratchFolder::named(std::string_view name, std::string_view prefix) {
  // mkdtemp's six characters are letters and digits.
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

void remove_abandoned(const fs::path& dir, const std::function<bool(std::string_view name)>& leftover) {
  for (const fs::path& entry : list_folder_or_empty(dir)) {
    if (!leftover(entry.filename().native())) continue;
    try {
      remove_if_abandoned(entry);
    } catch (const Error&) {
      // Not to be locked or looked at: passed over.
    }
  }
}

std::optional<FileLock> FileLock::try_take(const fs::path& file) {
  std::optional<Fd> fd = open_locked(file, false);
  if (!fd) return std::nullopt;
  return FileLock(file, fd->release());
}

FileLock::FileLock(FileLock&& other) noexcept
    : file_(std::move(other.file_)), fd_(std::exchange(other.fd_, -1)) {}

void FileLock::write(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) throw Error::last_os_error();
  write_all(fd_, text);
}

FileLock::~FileLock() {
  if (fd_ < 0) return;
  // Removed before it is let go: a taker that opened it meanwhile sees it gone.
  ::unlink(file_.c_str());
  ::close(fd_);
}

}  // namespace varnelle
