/*
 * Joins JSON texts unchecked, so each element must already be one whole compact value.
 */
#include "base/json_array.hpp"

namespace varnelle::json {

std::string array_text(const std::vector<std::string_view>& values) {
  // Two brackets plus a comma per element, one byte more than needed.
  std::size_t size = 2;
  for (const auto value : values) size += value.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  out += ']';
  return out;
}

}  // namespace varnelle::json
