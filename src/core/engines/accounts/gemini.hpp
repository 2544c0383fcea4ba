// Gemini: the saved key and its check.
#pragma once
#include <string>

#include "core/engines/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::gemini {

inline constexpr const char* kBase = "https://generativelanguage.googleapis.com/v1beta";

// The saved Gemini key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// Lists one model. Gemini answers a malformed key with 400. Fails like key()
// when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& base = kBase);

}  // namespace varnelle::gemini
