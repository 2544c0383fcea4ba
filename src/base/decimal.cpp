#include "base/decimal.hpp"

#include <charconv>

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

}  // namespace varnelle
