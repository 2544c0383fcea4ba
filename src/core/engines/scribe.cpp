#include "core/engines/scribe.hpp"

#include "core/engines/endpoint.hpp"

namespace varnelle::scribe {

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::ElevenLabs,
                            "No ElevenLabs key is saved. Add it on this screen or in Settings, then resume.");
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& base) {
  return engines::check_with(base + "/user", "xi-api-key", key(keys), {401});
}

}  // namespace varnelle::scribe
