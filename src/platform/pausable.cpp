/*
 * Blocks threads in waits that a stop token can cut short, by handing the token to
 * condition-variable waits. The semaphore guards a free count and a ticket queue with one mutex:
 * acquire() queues a ticket, waits to be first while a permit is free, and the Permit it returns
 * calls release() when destroyed. The stall watch's timer thread turns silence into a stop on the
 * same source that the outer token triggers.
 */
#include "platform/pausable.hpp"

#include "base/error.hpp"

namespace varnelle::pausable {

void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wakeup cannot shorten the sleep: only the timeout
  // or the stop ends it.
  never_notified.wait_for(lock, stop, duration, [] { return false; });
  if (stop.stop_requested()) throw Error::paused();
}

Semaphore::Semaphore(std::size_t permits) : free_(permits) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  if (owner_) owner_->release();
}

Semaphore::Permit Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto ticket = queue_.insert(queue_.end(), next_ticket_++);
  // wait() answers the predicate's last value, so a permit that frees up
  // together with the stop is still taken.
  const bool served = changed_.wait(lock, stop, [&] { return free_ > 0 && queue_.begin() == ticket; });
  queue_.erase(ticket);
  if (!served) {
    lock.unlock();
    // The waiter behind this one may now be first in line for a free permit.
    changed_.notify_all();
    throw Error::paused();
  }
  --free_;
  const bool more = free_ > 0 && !queue_.empty();
  lock.unlock();
  // Two permits freed together may wake ticket 6 while 5 is still first; 6 sleeps again, so 5 must
  // wake it on leaving.
  if (more) changed_.notify_all();
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0 || !queue_.empty()) return std::nullopt;
  --free_;
  return Permit(this);
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // Every waiter looks: only the one whose ticket is first takes the permit.
  changed_.notify_all();
}

StallWatch::StallWatch(std::stop_token outer, std::chrono::milliseconds quiet)
    : quiet_(quiet),
      last_(std::chrono::steady_clock::now()),
      outer_(std::move(outer), [this] { stop_.request_stop(); }),
      timer_([this](std::stop_token ending) {
        std::unique_lock lock(mutex_);
        while (!ending.stop_requested() && !stop_.stop_requested()) {
          // Recomputed each round, so heard() need not notify: with 100 ms of quiet and heard() at
          // 60, the timer wakes at 100 and waits on until 160.
          const auto due = last_ + quiet_;
          if (std::chrono::steady_clock::now() >= due) {
            stalled_ = true;
            // Stop callbacks run on this thread, and one that calls stalled() would deadlock if
            // the mutex were still held.
            lock.unlock();
            stop_.request_stop();
            return;
          }
          changed_.wait_until(lock, ending, due, [] { return false; });
        }
      }) {}

StallWatch::~StallWatch() {
  timer_.request_stop();
  timer_.join();
}

void StallWatch::heard() {
  std::lock_guard lock(mutex_);
  last_ = std::chrono::steady_clock::now();
}

bool StallWatch::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

}  // namespace varnelle::pausable
