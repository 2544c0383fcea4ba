// Test support: the C library's flushes (fsync, fdatasync) and renames
// (rename, renameat2), stood in for in the program that links this file, so
// a test can see in which order a write reached the disk, with what it held,
// and make one step fail as a failing drive would; and a benchmark can turn
// the flushes off to measure what they cost. Its removals (remove, unlink,
// unlinkat) are seen too while a test asks for them. Without a live
// DiskCalls every call goes straight to the kernel.
// Thread-safe: calls may come from any thread; one DiskCalls lives at a time.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnelle::testing {

struct DiskCall {
  enum class Kind { FlushData, FlushFolder, Rename, Remove };
  Kind kind;
  std::string path;   // the file or folder flushed, the file renamed, or the name removed
  std::string to;     // a rename's new name
  std::string bytes;  // a flushed file's content at that moment
  bool failed = false;
  bool operator==(const DiskCall&) const = default;
};

// Records every flush and rename while it lives.
class DiskCalls {
 public:
  using Watch = std::function<void(const DiskCall& call)>;

  DiskCalls();
  ~DiskCalls();
  DiskCalls(const DiskCalls&) = delete;
  DiskCalls& operator=(const DiskCalls&) = delete;

  std::vector<DiskCall> calls() const;
  // The next call of `kind` does nothing and fails with `error` (an errno
  // value); with `to`, the next such call that ends at that file (a rename's
  // new name, or the file flushed), so one write among many can fail.
  void fail_next(DiskCall::Kind kind, int error, std::string to = {});

  // `watch` sees each call before it reaches the disk, on the calling thread,
  // which waits for it (another thread's call waits too), so it can take the
  // folders as a kill at that moment would leave them, or fill the disk.
  void watch(Watch watch);
  // From now on every flush and rename fails with ENOSPC, as on a full disk,
  // until room() is called. A removal still succeeds, as on a full disk.
  void fill();
  void room();
  // From now on removals are recorded and watched too (off at the start):
  // the watch sees each before it reaches the disk.
  void see_removals(bool on);
  bool sees_removals() const;

  // For the stand-ins: records the call; an error to fail it with, or none.
  std::optional<int> note(DiskCall call);

 private:
  mutable std::mutex mutex_;
  std::vector<DiskCall> calls_;
  struct Failure {
    DiskCall::Kind kind;
    int error;
    std::string to;
  };
  std::optional<Failure> failure_;
  bool full_ = false;
  std::atomic<bool> removals_{false};
  std::mutex watch_mutex_;  // held while the watch runs, so one call is seen at a time
  Watch watch_;
};

// Off: flushes return at once without reaching the disk. On at the start.
void set_flushes(bool on);

}  // namespace varnelle::testing
