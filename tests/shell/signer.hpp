// Test support: a fresh Ed25519 key pair and minisign signatures made with
// it, so updater tests never need the release key.
#pragma once
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "shell/minisign.hpp"

namespace varnelle::testing {

class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
      throw std::runtime_error("keygen failed");
    EVP_PKEY_CTX_free(ctx);
    key_id_.resize(8);
    RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  // The base64 of the public key file, as the app's configuration holds it.
  std::string public_key() const {
    std::string pk(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pk.data()), &len);
    std::string file = "untrusted comment: minisign public key\n" +
                       shell::minisign::base64_encode("Ed" + key_id_ + pk) + "\n";
    return shell::minisign::base64_encode(file);
  }

  // The base64 of a signature file of `data` (prehashed, as minisign signs by default).
  std::string sign(const std::string& data, const std::string& trusted_comment = "timestamp:1 file:varnelle") const {
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
    std::string sig = raw_sign(std::string(reinterpret_cast<char*>(digest), n));
    std::string global = raw_sign(sig + trusted_comment);
    std::string file = "untrusted comment: signature\n" + shell::minisign::base64_encode("ED" + key_id_ + sig) +
                       "\ntrusted comment: " + trusted_comment + "\n" + shell::minisign::base64_encode(global) + "\n";
    return shell::minisign::base64_encode(file);
  }

 private:
  std::string raw_sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }

  EVP_PKEY* key_ = nullptr;
  std::string key_id_;
};

}  // namespace varnelle::testing
