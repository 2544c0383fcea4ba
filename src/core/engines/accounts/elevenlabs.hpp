// ElevenLabs: the address, the saved key, its check, and how the service's
// failures read. Thread-safe: the test address is guarded.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/engines/accounts/key_check.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"

namespace varnelle::elevenlabs {

// Version 1 of the public API.
inline constexpr const char* kBase = "https://api.elevenlabs.io/v1";

// Where speech-to-text calls go: kBase, unless a test aimed them elsewhere.
std::string base();
// For tests only: aims the speech-to-text calls of the process at `base`
// (none: back to the public address), so a job test can reach a fake Scribe.
void set_base_for_tests(std::optional<std::string> base);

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
