/*
 * Picks Kiri's address and key as one pair, so the saved key is never sent to an overridden
 * address, then tries that pair as a bearer token.
 */
#include "core/engines/accounts/kiri.hpp"

#include "base/error.hpp"

namespace varnelle::kiri {

engines::Endpoint endpoint(keys::KeyStore& keys, const std::string& public_base) {
  return engines::endpoint_for("VARNELLE_KIRI_URL", public_base, [&] {
    return engines::saved_key(keys, keys::KeyId::Kiri,
                              "No Kiri TTS key is saved. Add it on this screen or in Settings, then resume.");
  });
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& public_base) {
  engines::Endpoint at;
  try {
    at = endpoint(keys, public_base);
  } catch (const Error&) {
    // Only endpoint() is inside the try, so a missing key ends here with no request made.
    return engines::KeyCheck::Unknown;
  }
  return engines::check_with(at.base + "/voices", "authorization", "Bearer " + at.key, {401, 403});
}

}  // namespace varnelle::kiri
