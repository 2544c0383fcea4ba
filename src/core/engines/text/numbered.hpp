// Maps keyed by cue number as the translation files and the test replay
// write them: JSON objects whose keys are the numbers in decimal, in
// ascending numeric order.
#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/decimal.hpp"
#include "base/json.hpp"

namespace varnelle::translator {

template <class T>
json::Ordered numbered_json(const std::map<std::uint32_t, T>& map) {
  json::Ordered j = json::Ordered::object();
  for (const auto& [n, value] : map) j[std::to_string(n)] = value;
  return j;
}

// A key that is not a cue number is refused; of two keys of one number
// ("7" and "07") the later wins. `what` names the map in a fault.
template <class T>
std::map<std::uint32_t, T> read_numbered(const json::Reader& r, const char* what = "a map of cue numbers") {
  r.expect_object(what);
  std::map<std::uint32_t, T> out;
  for (const auto& [key, _] : r.value().items()) {
    const json::Reader entry = r.entry(key);
    const auto n = read_unsigned<std::uint32_t>(key);
    if (!n) entry.fail(fmt::format("invalid value: string \"{}\", expected a cue number", key));
    out.insert_or_assign(*n, entry.template as<T>());
  }
  return out;
}

}  // namespace varnelle::translator
