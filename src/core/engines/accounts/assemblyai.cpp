#include "core/engines/accounts/assemblyai.hpp"

namespace varnelle::assemblyai {

engines::Endpoint endpoint(keys::KeyStore& keys, const std::string& public_base) {
  return engines::endpoint_for(keys, "VARNELLE_ASSEMBLYAI_URL", public_base, keys::KeyId::AssemblyAi,
                               "No AssemblyAI key is saved. Add it on this screen or in Settings, then resume.");
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& public_base) {
  auto [base, key] = endpoint(keys, public_base);
  // The key alone, with no scheme word: that is how AssemblyAI reads it.
  return engines::check_with(base + "/transcript?limit=1", "authorization", key, {401});
}

}  // namespace varnelle::assemblyai
