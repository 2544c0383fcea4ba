// Where an engine sends its requests and with which key. Engines whose base
// address an environment variable can override send a fixed placeholder key
// there instead of the saved one, so tests never need a real key.
#pragma once
#include <optional>
#include <string>

#include "core/keys.hpp"

namespace varnelle::engines {

struct Endpoint {
  std::string base;  // no trailing "/"
  std::string key;
};

inline constexpr const char* kPlaceholderKey = "qzmv";

// The override named by `variable` when it is set to valid UTF-8 text, with
// every trailing "/" removed.
std::optional<std::string> base_override(const char* variable);

// The override of `variable` with the placeholder key; else `public_base`
// with the saved key of `id` (Error::message `missing` when none is saved).
Endpoint endpoint_for(keys::KeyStore& keys, const char* variable, const std::string& public_base, keys::KeyId id,
                      const char* missing);

// The saved key of `id`; Error::message `missing` when none is saved. A
// keychain error passes unchanged.
std::string saved_key(keys::KeyStore& keys, keys::KeyId id, const char* missing);

}  // namespace varnelle::engines
