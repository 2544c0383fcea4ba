// Gemini: the saved key, its check, and the reason in an error body, which
// every Gemini client reads the same way.
#pragma once
#include <string>
#include <string_view>

#include "core/engines/accounts/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::gemini {

inline constexpr const char* kBase = "https://generativelanguage.googleapis.com/v1beta";

// The saved Gemini key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// Lists one model. Gemini answers a malformed key with 400. Fails like key()
// when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& base = kBase);

// An error body's error.message, else its first 200 characters.
std::string reason(std::string_view body);
// Whether an error body is Gemini's own error answer: JSON whose
// error.message is a text. A gateway's page in its place is not.
bool own_error(std::string_view body);

}  // namespace varnelle::gemini
