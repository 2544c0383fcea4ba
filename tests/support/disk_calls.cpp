/*
 * Defines the C library's flush, rename and removal functions itself, so that calls in the program
 * linking it land here. Each one first reports to the live DiskCalls, found through g_recorder,
 * whose note() runs the watch, settles whether the call fails and records it. A call told to fail
 * sets errno and returns -1 without touching the disk; the others go on as raw system calls, since
 * calling the library function by name would lead back here.
 */
#include "support/disk_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnelle::testing {
namespace {

// Not owned: a DiskCalls must outlive the calls that report to it.
std::atomic<DiskCalls*> g_recorder{nullptr};
std::atomic<bool> g_flushes{true};

// The path behind an open descriptor, read from its link in /proc; empty when the link cannot be
// read.
std::string fd_path(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Opens the file anew, so the caller's descriptor keeps its offset and may be write-only.
std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int flush(int fd, long number) {
  if (DiskCalls* recorder = g_recorder.load()) {
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const std::string path = fd_path(fd);
    DiskCall call{folder ? DiskCall::Kind::FlushFolder : DiskCall::Kind::FlushData, path, "",
                  folder ? "" : content(path)};
    if (const auto error = recorder->note(std::move(call))) {
      errno = *error;
      return -1;
    }
  }
  // Comes after the recorder, so calls are still recorded, and can still be made to fail, with the
  // flushes off.
  if (!g_flushes.load()) return 0;
  return static_cast<int>(::syscall(number, fd));
}

// A removal as a live DiskCall that sees removals records it, before it
// reaches the disk; an error to fail it with, or none.
std::optional<int> note_removal(int dir, const char* path) {
  DiskCalls* recorder = g_recorder.load();
  if (!recorder || !recorder->sees_removals()) return std::nullopt;
  // A relative name is joined to its folder's path: "b" under a descriptor of /tmp/a gives
  // /tmp/a/b. Under AT_FDCWD it stays relative.
  const std::string whole = dir == AT_FDCWD || *path == '/' ? std::string(path) : fd_path(dir) + "/" + path;
  return recorder->note({DiskCall::Kind::Remove, whole, "", "", false});
}

}  // namespace

DiskCalls::DiskCalls() { g_recorder.store(this); }
DiskCalls::~DiskCalls() { g_recorder.store(nullptr); }

std::vector<DiskCall> DiskCalls::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void DiskCalls::fail_next(DiskCall::Kind kind, int error, std::string to) {
  std::lock_guard lock(mutex_);
  // One failure is held at a time; a second request replaces one not yet used.
  failure_ = Failure{kind, error, std::move(to)};
}

void DiskCalls::watch(Watch watch) {
  // note() holds this mutex while the watch runs, so a watch must not call watch() itself: it
  // would wait for itself.
  std::lock_guard lock(watch_mutex_);
  watch_ = std::move(watch);
}

void DiskCalls::fill() {
  // Takes only mutex_, which is free while the watch runs, so a watch may call this and the very
  // call it sees then fails.
  std::lock_guard lock(mutex_);
  full_ = true;
}

void DiskCalls::room() {
  std::lock_guard lock(mutex_);
  full_ = false;
}

void DiskCalls::see_removals(bool on) { removals_ = on; }
bool DiskCalls::sees_removals() const { return removals_; }

std::optional<int> DiskCalls::note(DiskCall call) {
  // A call the watch itself makes reaches the disk unwatched.
  thread_local bool watching = false;
  // The flag is per thread: a watch that flushes or renames comes back into note() and would
  // otherwise lock watch_mutex_ twice. Such a call is recorded ahead of the one being watched.
  if (!watching) {
    std::lock_guard lock(watch_mutex_);
    watching = true;
    // Clears the flag even when the watch throws.
    struct Done {
      ~Done() { watching = false; }
    } done;
    if (watch_) watch_(call);
  }
  std::lock_guard lock(mutex_);
  std::optional<int> error;
  if (full_ && call.kind != DiskCall::Kind::Remove) {
    error = ENOSPC;
    call.failed = true;
  }
  const std::string& at = call.kind == DiskCall::Kind::Rename ? call.to : call.path;
  // A full disk is settled first, so a requested failure stays in wait until a call gets this far;
  // it then serves once.
  if (!error && failure_ && failure_->kind == call.kind && (failure_->to.empty() || failure_->to == at)) {
    error = failure_->error;
    failure_.reset();
    call.failed = true;
  }
  calls_.push_back(std::move(call));
  return error;
}

void set_flushes(bool on) { g_flushes.store(on); }

}  // namespace varnelle::testing

using varnelle::testing::DiskCall;

extern "C" int fsync(int fd) { return varnelle::testing::flush(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return varnelle::testing::flush(fd, SYS_fdatasync); }

// A rename that takes no name over (a folder put in place whole) is a rename too.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  if (auto* recorder = varnelle::testing::g_recorder.load()) {
    const auto whole = [](int dir, const char* path) {
      return dir == AT_FDCWD || *path == '/' ? std::string(path)
                                             : varnelle::testing::fd_path(dir) + "/" + path;
    };
    if (const auto error = recorder->note({DiskCall::Kind::Rename, whole(from_dir, from), whole(to_dir, to), "", false})) {
      errno = *error;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (auto* recorder = varnelle::testing::g_recorder.load()) {
    if (const auto error = recorder->note({DiskCall::Kind::Rename, from, to, "", false})) {
      errno = *error;
      return -1;
    }
  }
  // With no flags, renameat2 does what rename does, taking over an existing name.
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// The C library's remove: a file's name, or else an empty folder.
extern "C" int remove(const char* path) noexcept {
  if (const auto error = varnelle::testing::note_removal(AT_FDCWD, path)) {
    errno = *error;
    return -1;
  }
  if (::syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0) return 0;
  // EISDIR means the name is a folder, worth a second try; on other errors errno is already set
  // for the caller.
  if (errno != EISDIR) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

extern "C" int unlink(const char* path) noexcept {
  if (const auto error = varnelle::testing::note_removal(AT_FDCWD, path)) {
    errno = *error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  if (const auto error = varnelle::testing::note_removal(dir, path)) {
    errno = *error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}
