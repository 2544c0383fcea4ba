// Decimal numbers as files, settings and helper programs write them.
#pragma once
#include <limits>
#include <optional>
#include <string_view>

namespace varnelle {

// An unsigned number: digits with an optional leading "+", nothing else, and
// no value past what T holds.
template <typename T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = static_cast<T>(ch - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// A floating-point number: the whole text is the number, with an optional
// sign, no blanks and no hexadecimal; "inf" and "nan" count. A number beyond
// the range of a double reads as 0.
std::optional<double> read_float(std::string_view text);

}  // namespace varnelle
