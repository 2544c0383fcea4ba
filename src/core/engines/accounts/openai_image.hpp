// OpenAI pictures: the saved key and its check.
#pragma once
#include <string>

#include "core/engines/accounts/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::openai_image {

inline constexpr const char* kBase = "https://api.openai.com/v1";
// Where the user verifies the organization and adds credit, named in two messages.
inline constexpr const char* kAccountHost = "platform.openai.com";

// The saved OpenAI key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// Lists the models. Fails like key() when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& base = kBase);

}  // namespace varnelle::openai_image
