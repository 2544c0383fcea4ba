// AssemblyAI: where requests go and with which key, and the key's check.
// VARNELLE_ASSEMBLYAI_URL overrides the address and then a placeholder key
// is sent; the keychain is not read.
#pragma once
#include <string>

#include "core/engines/endpoint.hpp"
#include "core/engines/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::assemblyai {

inline constexpr const char* kPublicBase = "https://api.assemblyai.com/v2";

// The base address and key; a message naming where to add the key when none
// is saved (and no override is set).
engines::Endpoint endpoint(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

// Lists one transcript. Fails like endpoint().
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

}  // namespace varnelle::assemblyai
