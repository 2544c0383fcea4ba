// Reading a reply whose every fault means "no answer": its JSON value, or
// null when the text is not JSON (or nests too deep).
// Thread-safe: no shared state.
#pragma once
#include <string_view>

#include "base/json.hpp"

namespace varnelle::json {

inline Value parse_or_null(std::string_view text) {
  try {
    return parse(text);
  } catch (const Error&) {
    return nullptr;
  }
}

}  // namespace varnelle::json
