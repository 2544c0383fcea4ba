// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding, for pictures that travel inside JSON. decode() is strict: the text
// must be canonical (padding present, unused bits zero) and hold no white
// space, so a reply that was damaged on the way is refused, not half read.
// Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

namespace varnelle::base64 {

std::string encode(std::string_view bytes);

// The bytes of `text`; Error::message with the reason (the first bad
// character and its place, or a length or padding fault) when it is not
// canonical Base64.
std::string decode(std::string_view text);

}  // namespace varnelle::base64
