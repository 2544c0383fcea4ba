// The clock of every stored time, and waits set from the environment.
#pragma once
#include <chrono>
#include <cstdint>

namespace varnelle {

// Whole unix seconds; 0 for a clock set before 1970.
std::uint64_t now();
// Whole unix milliseconds; 0 for a clock set before 1970.
std::uint64_t now_ms();

// The whole milliseconds in the environment variable `variable` (digits
// with an optional leading "+"); `fallback` when it is unset or holds
// anything else (a sign, a unit, a blank, more than 64 bits). A wait past
// what the clock can add is as good as forever, so it is capped at 2^50 ms.
std::chrono::milliseconds env_millis(const char* variable, std::chrono::milliseconds fallback);

}  // namespace varnelle
