/*
 * Reads the saved OpenAI key and tries it as a bearer token on the model list; key() throws before
 * any request when none is saved.
 */
#include "core/engines/accounts/openai_image.hpp"

#include "core/engines/cloud.hpp"

namespace varnelle::openai_image {

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::OpenAi, "No OpenAI key is saved. Add it in Settings, then try again.");
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& base) {
  return engines::check_with(base + "/models", "authorization", "Bearer " + key(keys), {401, 403});
}

}  // namespace varnelle::openai_image
