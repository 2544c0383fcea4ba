// AssemblyAI: where requests go and with which key, the key's check, and how
// the service's failures read. VARNELLE_ASSEMBLYAI_URL overrides the address
// and then a placeholder key is sent; the keychain is not read.
#pragma once
#include <string>
#include <string_view>

#include "core/engines/accounts/key_check.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"

namespace varnelle::assemblyai {

inline constexpr const char* kPublicBase = "https://api.assemblyai.com/v2";

// The saved AssemblyAI key; a message naming where to add it when none is saved.
std::string key(keys::KeyStore& keys = keys::shared());

// The base address and key; fails like key() when no override is set.
engines::Endpoint endpoint(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

// Lists one transcript. Fails like endpoint().
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

// The body's top-level `error` text, else its first 200 characters.
std::string reason(std::string_view body);

// AssemblyAI's words for its failures: 401 is the key, 402 and 429 the
// account's balance. Its own error answer is JSON with a top-level `error`
// text; a body without one (a gateway's page) is not AssemblyAI's.
const engines::Service& service();

}  // namespace varnelle::assemblyai
