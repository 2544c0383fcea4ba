#include "platform/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace varnelle::tasks {
namespace {

class Pool {
 public:
  void spawn(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (queue_.size() <= static_cast<std::size_t>(idle_)) {
      ready_.notify_one();
      return;
    }
    // More work waits than workers are free: add one.
    std::thread([this] { serve(); }).detach();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      bool woke = ready_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
};

Pool& pool() {
  // Never destroyed: detached workers may still touch it while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void spawn(std::function<void()> work) { pool().spawn(std::move(work)); }

}  // namespace varnelle::tasks
