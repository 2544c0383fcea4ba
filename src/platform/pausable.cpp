#include "platform/pausable.hpp"

#include "base/error.hpp"

namespace varnelle::pausable {

void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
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
  // wait() answers the predicate's last value, so a permit that frees up
  // together with the stop is still taken.
  if (!freed_.wait(lock, stop, [this] { return free_ > 0; })) throw Error::paused();
  --free_;
  return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) return std::nullopt;
  --free_;
  return Permit(this);
}

void Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace varnelle::pausable
