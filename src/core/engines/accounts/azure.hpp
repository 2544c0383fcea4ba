// Azure Speech: the region's address, the saved key and its check, and the
// SSML document a line is sent as (its prosody body is what Azure bills).
// Thread-safe: pure functions, and the key store's own lock.
#pragma once
#include <cstdint>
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

// The saved Azure Speech key. A keychain error passes unchanged; no key is
// a message pointing to where it is added.
std::string key(keys::KeyStore& keys = keys::shared());

// `text` with the five XML special characters as entities ("&" first, so
// the entities put in are not escaped again).
std::string escape(std::string_view text);

// What the voice element holds for a line: the text with its line feeds as
// spaces, escaped, inside <prosody rate="1.10" pitch="-2st"> when the pace
// differs from 1 by more than 0.004 or the pitch is not 0 (each attribute
// only when it applies). Nothing of the text is trimmed.
std::string prosody_body(std::string_view text, std::int8_t pitch_st, float pace);

// The whole document: <speak version="1.0" xmlns="…" xml:lang="km-KH"> with
// one <voice name="…"> (escaped) holding the prosody body; no declaration
// and no white space between tags.
std::string ssml(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace);

}  // namespace varnelle::azure
