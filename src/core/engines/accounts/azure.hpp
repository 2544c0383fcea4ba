// Azure Speech: the region's address and the key's check.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "core/engines/accounts/key_check.hpp"
#include "core/keys.hpp"

namespace varnelle::azure {

// The text-to-speech address of `region` (a to z and 0 to 9 only), with no
// trailing "/"; any other text is a message naming it and pointing to Settings.
std::string host(std::string_view region);

// Lists the voices of `region`. No saved key is "unknown", with no request
// and no look at the region; a keychain error or a bad region fails.
// `host_of` turns the region into the address (tests aim it at a fake).
engines::KeyCheck check_key(std::string_view region, keys::KeyStore& keys = keys::shared(),
                            const std::function<std::string(std::string_view)>& host_of = host);

}  // namespace varnelle::azure
