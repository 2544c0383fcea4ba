// Test support: what a call failed with.
#pragma once
#include <functional>
#include <string>

#include "base/error.hpp"

namespace varnelle::testing {

// The display text of the Error that `call` throws, or "no error".
inline std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.text();
  }
  return "no error";
}

}  // namespace varnelle::testing
