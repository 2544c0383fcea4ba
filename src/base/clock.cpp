/*
 * Reads the system clock as a count since its epoch, held at 0 when negative, and turns an
 * environment variable into a bounded wait.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/decimal.hpp"

namespace varnelle {

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::milliseconds env_millis(const char* variable, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(variable);
  // An unset variable is null, which must not become a string_view.
  const auto value = raw ? read_unsigned<std::uint64_t>(raw) : std::nullopt;
  if (!value) return fallback;
  constexpr std::uint64_t kLongest = std::uint64_t(1) << 50;
  // Capped before the cast, since 2^63 or more would turn negative as a signed count.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*value, kLongest)));
}

}  // namespace varnelle
