// What the stand-in services were asked for that a real one bills (or, for a
// site, what it now holds), each named as the service tells one request from
// another, and what a step makes a billed route do with its next request.
// The kinds' models read the ledger after every step.
// Thread-safe: the fakes record from their servers' threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "support/bounds.hpp"

namespace varnelle::sequences {

struct Asked {
  std::string request;  // what was asked, as the service tells requests apart
  bool answered;        // its answer went out: not refused, not dropped by a pause
  std::string how;      // what the answer said, in a word or two
};

class Ledger {
 public:
  void record(Asked asked) {
    const std::lock_guard lock(mutex_);
    if (!quiet_) asked_.push_back(std::move(asked));
  }
  // What was asked since the last take, in order.
  std::vector<Asked> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }
  // While quiet, nothing is recorded: a clean run the test makes for itself.
  void quiet(bool on) {
    const std::lock_guard lock(mutex_);
    quiet_ = on;
  }

 private:
  std::mutex mutex_;
  std::vector<Asked> asked_;
  bool quiet_ = false;
};

// What one billed route does with its next request: answer it, hold it
// until the step has paused the job waiting on it (the answer is then
// dropped) or has done something meanwhile (the answer then goes out), or
// refuse it as a busy service does (nothing billed).
class Gate {
 public:
  enum class Next { Answer, Hold, Refuse };

  void set(Next next) {
    const std::lock_guard lock(mutex_);
    next_ = next;
    released_ = false;
  }
  // In the handler: what to do with this request. A held request returns
  // Refuse once released, its client gone, or Answer once let go.
  Next pass() {
    std::unique_lock lock(mutex_);
    const Next next = std::exchange(next_, Next::Answer);
    if (next != Next::Hold) return next;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    holding_ = false;
    changed_.notify_all();
    return std::exchange(let_go_, false) ? Next::Answer : Next::Refuse;
  }
  bool holding() {
    const std::lock_guard lock(mutex_);
    return holding_;
  }
  // Waits until a request is held; false past the hang bound.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::hang_bound(), [&] { return holding_; });
  }
  // Both return once a held request has left the gate, so the next step's
  // set() never catches it still inside.
  void release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    next_ = Next::Answer;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }
  // Releases a held request to be answered: its client still waits.
  void let_go() {
    std::unique_lock lock(mutex_);
    let_go_ = holding_;
    released_ = true;
    next_ = Next::Answer;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }
  ~Gate() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Next next_ = Next::Answer;
  bool holding_ = false;
  bool released_ = false;
  bool let_go_ = false;
};

}  // namespace varnelle::sequences
