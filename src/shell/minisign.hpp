// Update signatures: minisign signatures (Ed25519) checked with OpenSSL.
// A public key is given as the base64 of its key file (comment line and key
// line) or as the bare key line; a signature as the base64 of its signature
// file (comment, signature, trusted comment, global signature).
// Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>

namespace varnelle::shell::minisign {

// Throws Error::message with a sentence for the user unless `signature` is a
// valid signature of `data` by `public_key`, trusted comment included.
void verify(std::string_view data, std::string_view signature, std::string_view public_key);

// Strict standard base64 ("=" padding, white space around it ignored);
// throws Error::message("not valid base64") on anything else.
std::string base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace varnelle::shell::minisign
