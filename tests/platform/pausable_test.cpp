/*
 * Checks that blocking sleeps and semaphore waits finish normally, or end with a paused `Error`
 * once their stop token fires. `StopLater` fires a stop from a second thread and records the time,
 * and `throws_paused` turns the resulting exception into a bool. The semaphore tests hold the only
 * permit so that waiters must queue, then release it or stop a waiter and see who proceeds.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "base/error.hpp"
#include "platform/pausable.hpp"
#include "support/pause_bound.hpp"

namespace varnelle::pausable {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests stop on `source` after `delay` and notes when it did.
struct StopLater {
  StopLater(std::stop_source& source, std::chrono::milliseconds delay)
      : thread([&source, delay, this] {
          std::this_thread::sleep_for(delay);
          stopped_at = Clock::now();
          source.request_stop();
        }) {}
  // Joining here keeps `source` and this object alive while the thread uses them, so declare the
  // `stop_source` before the `StopLater`.
  ~StopLater() {
    if (thread.joinable()) thread.join();
  }
  // When the stop was requested (waits for it).
  Clock::time_point when() {
    if (thread.joinable()) thread.join();
    return stopped_at;
  }
  // Must stay above `thread`: members initialise in declaration order, and the thread writes this
  // field.
  Clock::time_point stopped_at;
  std::thread thread;
};

// False covers both a normal return and an `Error` that isn't a pause; other exception types pass
// through.
bool throws_paused(const std::function<void()>& wait) {
  try {
    wait();
  } catch (const Error& e) {
    return e.is_paused();
  }
  return false;
}

TEST(PausableSleep, SleepsOrEndsAtOnceOnAStop) {
  auto start = Clock::now();
  sleep_for(30ms, std::stop_token{});
  EXPECT_GE(Clock::now() - start, 30ms);

  std::stop_source stop;
  StopLater later(stop, 50ms);
  EXPECT_TRUE(throws_paused([&] { sleep_for(std::chrono::minutes(5), stop.get_token()); }));
  EXPECT_LT(Clock::now() - later.when(), varnelle::testing::kPauseBound);
  // `later.when()` has already joined the thread, so the stop is set before this sleep starts and
  // even 1ms must throw.
  EXPECT_TRUE(throws_paused([&] { sleep_for(1ms, stop.get_token()); }));
}

TEST(PausableSemaphore, HandsOutPermitsAndEndsAWaitOnAStop) {
  Semaphore slot(1);
  auto held = slot.acquire({});
  EXPECT_FALSE(slot.try_acquire());

  std::stop_source stop;
  StopLater later(stop, 50ms);
  // `held` still owns the only permit, so just the stop can end this wait.
  EXPECT_TRUE(throws_paused([&] { slot.acquire(stop.get_token()); }));
  EXPECT_LT(Clock::now() - later.when(), varnelle::testing::kPauseBound);

  // A waiter gets the permit the moment it is given back.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto permit = slot.acquire({});
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  { auto released = std::move(held); }
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter's permit went back when its lambda returned, before the join finished.
  EXPECT_TRUE(slot.try_acquire());
}

TEST(PausableSemaphore, ServesWaitersInTheOrderTheyCame) {
  Semaphore slot(1);
  std::optional<Semaphore::Permit> held = slot.acquire({});
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto permit = slot.acquire({});
      // Declared after `permit`, so the lock is released first and the next waiter is served only
      // after this push.
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each waiter in line before the next comes.
    while (slot.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(slot.try_acquire());
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slot.waiting(), 0u);
}

TEST(PausableSemaphore, AStoppedWaiterLeavesTheLineAtOnce) {
  Semaphore slot(1);
  std::optional<Semaphore::Permit> held = slot.acquire({});
  std::stop_source stop;
  std::atomic<bool> paused{false}, served{false};
  std::thread first([&] { paused = throws_paused([&] { slot.acquire(stop.get_token()); }); });
  while (slot.waiting() != 1) std::this_thread::yield();
  std::thread second([&] {
    auto permit = slot.acquire({});
    served = true;
  });
  while (slot.waiting() != 2) std::this_thread::yield();
  stop.request_stop();
  first.join();
  EXPECT_TRUE(paused);
  // Joining `first` makes the count steady: two waiters less the stopped one, with `second` still
  // blocked by `held`.
  EXPECT_EQ(slot.waiting(), 1u);
  // The permit given back goes to the one still waiting, not to the one that left.
  held.reset();
  second.join();
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace varnelle::pausable
