// How soon a stopped wait must end in tests. The bound only catches a wait
// that ignored the stop, which takes seconds; a loaded machine (a full
// parallel run on two cores, a sanitizer build) can take a few hundred
// milliseconds to schedule a wait that did stop, so the bound is lenient.
// The real figures are measured by the benchmarks. The runner scales it
// with every other bound (bounds.hpp).
#pragma once
#include <chrono>

#include "support/bounds.hpp"

namespace varnelle::testing {

inline const std::chrono::milliseconds kPauseBound = scaled(std::chrono::milliseconds(1000));

}  // namespace varnelle::testing
