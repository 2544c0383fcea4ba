// Kiri TTS: where requests go and with which key, and the key's check.
// VARNELLE_KIRI_URL overrides the address and then a placeholder key is
// sent; the keychain is not read.
#pragma once
#include <string>

#include "core/engines/accounts/key_check.hpp"
#include "core/engines/cloud.hpp"
#include "core/keys.hpp"

namespace varnelle::kiri {

inline constexpr const char* kPublicBase = "https://api.kiritts.com/v1";

// The base address and key; a message naming where to add the key when none
// is saved (and no override is set).
engines::Endpoint endpoint(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

// Lists the voices. No key, or a keychain that cannot be read, is "unknown".
engines::KeyCheck check_key(keys::KeyStore& keys = keys::shared(), const std::string& public_base = kPublicBase);

}  // namespace varnelle::kiri
