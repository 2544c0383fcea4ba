// Test support: the display text of the Error a body throws.
#pragma once
#include <functional>
#include <string>

#include "core/error.hpp"

namespace varnelle::testing {

// The text of the Error `body` throws, or "(no error)" when it throws none.
inline std::string error_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

}  // namespace varnelle::testing
