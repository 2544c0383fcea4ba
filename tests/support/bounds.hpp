// Test support: how long a test waits for what must come before it calls
// the wait a hang. A bound only catches a wait that never ends, so it sits
// far above any honest run on a busy machine (a full `make test` beside
// another one, on a machine whose load is many times its cores), and the
// runner scales every bound for a machine busier still:
// VARNELLE_TEST_TIME_SCALE, a whole factor, 1 when unset or unreadable.
// The suite's speed is measured by its phase report and the benchmarks,
// never by these bounds.
#pragma once
#include <chrono>
#include <cstdlib>
#include <string>

namespace varnelle::testing {

inline int time_scale() {
  const char* set = std::getenv("VARNELLE_TEST_TIME_SCALE");
  if (!set) return 1;
  try {
    const int scale = std::stoi(set);
    return scale >= 1 && scale <= 100 ? scale : 1;
  } catch (...) {
    return 1;
  }
}

// `base`, scaled as the runner asks.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> base) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base) * time_scale();
}

// The bound of a wait for something that comes within seconds on an idle
// machine: a run's end, a held request, a report.
inline std::chrono::milliseconds hang_bound() { return scaled(std::chrono::minutes(5)); }

}  // namespace varnelle::testing
