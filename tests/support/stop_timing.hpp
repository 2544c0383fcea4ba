// Test support: how soon a wait ends once it is stopped.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/error.hpp"

namespace varnelle::testing {

// Runs `call` with a stop that comes `after` it began, or, when `ready` is
// given, `after` `ready` first holds (it is asked from another thread);
// expects it to end with Error::paused() and answers the time from the stop
// to its end.
inline std::chrono::steady_clock::duration time_to_stop(std::chrono::milliseconds after,
                                                        const std::function<void(std::stop_token)>& call,
                                                        const std::function<bool()>& ready = nullptr) {
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    while (ready && !ended && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(after);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  try {
    call(stop.get_token());
    ADD_FAILURE() << "it ended by itself";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_paused()) << e.text();
  }
  ended = true;
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  return ended_at - stopped_at;
}

}  // namespace varnelle::testing
