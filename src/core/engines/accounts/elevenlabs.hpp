// ElevenLabs: the saved key, its check, and how the service's failures read.
#pragma once
#include <string>
#include <string_view>

#include "core/engines/accounts/key_check.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"

namespace varnelle::elevenlabs {

// Version 1 of the public API.
inline constexpr const char* kBase = "https://api.elevenlabs.io/v1";

// The saved ElevenLabs key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// Lists the key's user. Fails like key() when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& base = kBase);

// The short reason of an error body: detail.message, else detail, else the
// first 200 characters of the body.
std::string reason(std::string_view body);

// ElevenLabs' words for its failures: 401 is the key, 402 and 429 the plan's credit.
const engines::Service& service();

}  // namespace varnelle::elevenlabs
