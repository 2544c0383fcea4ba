// Test support: the digests job ids are made of, computed apart from the
// code under test.
#pragma once
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace varnelle::testing {

// The first 12 lowercase hexadecimal digits of the SHA-256 of `text`.
inline std::string sha12(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

}  // namespace varnelle::testing
