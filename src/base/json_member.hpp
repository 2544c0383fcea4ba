// Looking up one member of a reply whose shape is not trusted: the member's
// value, or nullptr when the value is not an object or lacks the key.
// Thread-safe: no shared state.
#pragma once

#include "base/json.hpp"

namespace varnelle::json {

inline const Value* member(const Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline const Value* member(const Value* value, const char* key) { return value ? member(*value, key) : nullptr; }

}  // namespace varnelle::json
