// SHA-256 digests as lowercase hexadecimal, the form job ids, cache keys and
// input hashes are made of; and plain bytes in that hexadecimal.
// Thread-safe: no shared state; one Sha256 is fed by one thread at a time.
#pragma once
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace varnelle::digest {

// Two lowercase hexadecimal digits for each byte.
std::string hex(std::string_view bytes);

// The SHA-256 of `bytes`, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 fed in pieces, for what is too big to hold whole (a film file).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lowercase hexadecimal digits.
  // Ends the digest: feed nothing after it.
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace varnelle::digest
