#include "core/jobs/pause.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace varnelle::jobs {
namespace {

// What a race ended with: the operation's value, or the text of what it threw.
struct Outcome {
  std::optional<int> value;
  std::string error;
  bool paused = false;
};

template <class Op>
Outcome race(const PauseSignal& signal, Op op) {
  Outcome o;
  try {
    o.value = signal.until(op);
  } catch (const Error& e) {
    o.error = e.text();
    o.paused = e.is_paused();
  }
  return o;
}

TEST(PauseSignal, RacesAnOperationAgainstTheFlag) {
  std::stop_source source;
  PauseSignal signal(source.get_token());
  bool ran = false;

  auto done = race(signal, [&](std::stop_token) { ran = true; return 7; });
  EXPECT_EQ(done.value, 7);

  auto own_error = race(signal, [](std::stop_token) -> int { throw Error::message("Resume to try again."); });
  EXPECT_FALSE(own_error.paused);
  EXPECT_EQ(own_error.error, "Resume to try again.");

  // The operation saw the pause and its result came with it: the result is kept.
  auto together = race(signal, [&](std::stop_token t) {
    source.request_stop();
    EXPECT_TRUE(t.stop_requested());
    return 8;
  });
  EXPECT_EQ(together.value, 8);
  EXPECT_TRUE(signal.is_paused());

  // With the flag up, the operation does not start.
  ran = false;
  auto late = race(signal, [&](std::stop_token) { ran = true; return 9; });
  EXPECT_TRUE(late.paused);
  EXPECT_FALSE(ran);
}

TEST(PauseSignal, AFailureCausedByThePauseIsAPause) {
  std::stop_source source;
  PauseSignal signal(source.get_token());
  auto o = race(signal, [&](std::stop_token) -> int {
    source.request_stop();
    throw std::runtime_error("connection aborted");
  });
  EXPECT_TRUE(o.paused);
  EXPECT_EQ(o.error, "paused");
}

TEST(PauseSignal, ASignalWithoutSenderEndsEveryRace) {
  std::optional<std::stop_source> source(std::in_place);
  PauseSignal signal(source->get_token());
  source.reset();
  EXPECT_FALSE(signal.is_paused());  // the flag reads as it was last set
  EXPECT_TRUE(race(signal, [](std::stop_token) { return 1; }).paused);
  EXPECT_TRUE(race(PauseSignal(), [](std::stop_token) { return 1; }).paused);
}

}  // namespace
}  // namespace varnelle::jobs
