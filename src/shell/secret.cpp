/*
 * Makes per-run tokens, 16 random bytes written as 32 hex digits, and compares secrets.
 */
#include "shell/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace varnelle::shell {

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error::message("could not make a secret for this run");
  return digest::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool same_secret(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varnelle::shell
