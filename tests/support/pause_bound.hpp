// How soon a stopped wait must end in tests. Sanitizers slow everything
// several times over; there the bound only catches a wait that ignored the
// stop. The real figures are measured by the benchmarks.
#pragma once
#include <chrono>

namespace varnelle::testing {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::milliseconds kPauseBound{1000};
#else
inline constexpr std::chrono::milliseconds kPauseBound{100};
#endif

}  // namespace varnelle::testing
