// Test support: the display text of the Error a call throws.
#pragma once
#include <functional>
#include <string>

#include "core/error.hpp"

namespace varnelle::testing {

// The text of the Error that `body` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.text();
  }
  return "(no error)";
}

}  // namespace varnelle::testing
