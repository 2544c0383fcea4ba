/*
 * Checks a signature in two Ed25519 passes with the same public key: one over the data or its
 * digest, one over the first signature joined with the trusted comment. The key and the signature
 * file are unpacked from base64 first, and their lengths and tags checked, so that the later
 * slices stay in bounds. Each refusal leaves as an Error::message; a plain return means both
 * passes held.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/base64.hpp"

namespace varnelle::shell::minisign {

namespace {

// A key is 2 + 8 + 32 = 42 bytes and a signature 2 + 8 + 64 = 74; the leading 2 are the algorithm
// tag.
constexpr std::size_t kKeyIdSize = 8, kPublicKeySize = 32, kSignatureSize = 64;

// The views point into `text`, which must outlive them. Blank lines are dropped: "a\n\nb\n" gives
// two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = utf8::trim_ascii(text.substr(0, end));
    if (!line.empty()) out.push_back(line);
    // Needed to stop on a last line without a newline: npos + 1 wraps to 0, which would remove
    // nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_blake2b512(), nullptr) != 1)
    throw Error::message("The update could not be checked: no BLAKE2b digest.");
  return std::string(reinterpret_cast<char*>(md), len);
}

// The key line of a public key: either the key file's second line or the bare line.
std::string key_bytes(std::string_view public_key) {
  std::string decoded;
  try {
    decoded = base64_decode(public_key);
  } catch (const Error&) {
    throw Error::message("The updater's public key is not valid.");
  }
  std::string raw = decoded;
  // A bare key line decodes to exactly 42 bytes; any other size is read as a key file's text,
  // whose second line is base64 once more.
  if (decoded.size() != 2 + kKeyIdSize + kPublicKeySize) {
    auto lines = lines_of(decoded);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
      throw Error::message("The updater's public key is not valid.");
    try {
      raw = base64_decode(lines[1]);
    } catch (const Error&) {
      throw Error::message("The updater's public key is not valid.");
    }
  }
  if (raw.size() != 2 + kKeyIdSize + kPublicKeySize || raw.compare(0, 2, "Ed") != 0)
    throw Error::message("The updater's public key is not valid.");
  return raw;
}

}  // namespace

void verify(std::string_view data, std::string_view signature, std::string_view public_key) {
  std::string key = key_bytes(public_key);
  const std::string unreadable = "The update's signature could not be read.";
  // `lines` views `file`, so both live outside the try block for the trusted comment read further
  // down.
  std::vector<std::string_view> lines;
  std::string file, sig, global;
  try {
    file = base64_decode(signature);
    lines = lines_of(file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
      throw Error::message(unreadable);
    sig = base64_decode(lines[1]);
    global = base64_decode(lines[3]);
  } catch (const Error&) {
    throw Error::message(unreadable);
  }
  if (sig.size() != 2 + kKeyIdSize + kSignatureSize || global.size() != kSignatureSize) throw Error::message(unreadable);
  std::string_view algorithm(sig.data(), 2);
  if (algorithm != "Ed" && algorithm != "ED") throw Error::message(unreadable);
  // The key id only picks a clearer message; the proof is the Ed25519 check below.
  if (sig.compare(2, kKeyIdSize, key, 2, kKeyIdSize) != 0)
    throw Error::message("The update is signed with another key than this app trusts.");

  std::string_view pk(key.data() + 2 + kKeyIdSize, kPublicKeySize);
  std::string_view signature_bytes(sig.data() + 2 + kKeyIdSize, kSignatureSize);
  // "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file itself.
  std::string digest = algorithm == "ED" ? blake2b512(data) : std::string();
  // `message` may view `digest`, so `digest` must stay alive through the check.
  std::string_view message = algorithm == "ED" ? std::string_view(digest) : data;
  if (!ed25519_verify(pk, signature_bytes, message)) throw Error::message("The update's signature is not valid.");

  // The global signature covers the signature and the trusted comment.
  std::string trusted(signature_bytes);
  // For "trusted comment: v2" the signed bytes are the 64 raw signature bytes followed by "v2".
  trusted += lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(pk, global, trusted)) throw Error::message("The update's signature is not valid.");
}

std::string base64_decode(std::string_view text) {
  text = utf8::trim_ascii(text);
  if (text.empty()) throw Error::message("not valid base64");
  try {
    return base64::decode(text);
  } catch (const Error&) {
    throw Error::message("not valid base64");
  }
}

std::string base64_encode(std::string_view bytes) { return base64::encode(bytes); }

}  // namespace varnelle::shell::minisign
