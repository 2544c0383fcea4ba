#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace varnelle::parallel {

// A handful of threads: the work waits on the file system, and more threads
// than this only contend for it (measured on the library benchmark).
std::size_t width() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work) {
  const std::size_t threads = std::min(width(), n);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  // A failure on any thread stops handing out work and reaches the caller,
  // instead of ending the process from a helper thread.
  const auto drain = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = n;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    drain();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace varnelle::parallel
