// The clock of every stored time.
#pragma once
#include <cstdint>

namespace varnelle {

// Whole unix seconds; 0 for a clock set before 1970.
std::uint64_t now();

}  // namespace varnelle
