#include "base/decimal.hpp"

#include <charconv>
#include <cstdio>

namespace varnelle {

std::optional<double> read_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // A value beyond the range is still a number; from_chars leaves it at 0.
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  return value;
}

std::string fixed(double value, int decimals) {
  // printf works on the exact value and breaks ties to even, as is wanted.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace varnelle
