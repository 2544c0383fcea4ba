// Waits that end early when a stop is requested: a sleep, a counting
// semaphore (the download slot and the engine locks are semaphores of one
// permit) and a stall watch. Each returns within a few milliseconds of a stop with
// Error::paused(); a wait that is satisfied together with the stop keeps its
// result. A token without a stop source makes the wait plain.
// The semaphore serves its waiters first come, first served: each takes a
// ticket and a freed permit goes to the oldest ticket still waiting; a waiter
// that is stopped gives its ticket back at once, so it holds up no one.
// Thread-safe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace varnelle::pausable {

// Sleeps for `duration`, or throws Error::paused() as soon as `stop` fires.
void sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One permit, given back when it is destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_;
  };

  // Waits for a permit, after every waiter that came before; throws
  // Error::paused() when `stop` fires first.
  Permit acquire(std::stop_token stop);
  // A permit when one is free now and nobody waits, else none.
  std::optional<Permit> try_acquire();

  // How many wait for a permit at this moment.
  std::size_t waiting() const;

 private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::list<std::uint64_t> queue_;  // the waiters' tickets, oldest first
};

// A stop for a wait whose only sign of life is what arrives (a child
// program's output): it comes when `outer` stops, or when `quiet` passes
// without a call to heard(). A timer thread of its own keeps the time.
class StallWatch {
 public:
  StallWatch(std::stop_token outer, std::chrono::milliseconds quiet);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // What the watched wait takes as its stop.
  std::stop_token token() const { return stop_.get_token(); }
  // Something arrived: the quiet time starts again.
  void heard();
  // Whether the quiet time ran out (rather than the outer stop coming).
  bool stalled() const;

 private:
  std::chrono::milliseconds quiet_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point last_;
  bool stalled_ = false;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> outer_;
  std::jthread timer_;  // last: it starts once everything it reads is made
};

}  // namespace varnelle::pausable
