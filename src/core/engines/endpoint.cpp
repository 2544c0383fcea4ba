/*
 * Chooses where an engine's request goes and with which key: a usable override from the
 * environment wins and takes the placeholder key, otherwise the public address is paired with the
 * saved key.
 */
#include "core/engines/endpoint.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace varnelle::engines {

std::optional<std::string> base_override(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !utf8::valid(value)) return std::nullopt;
  std::string base = value;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Endpoint endpoint_for(keys::KeyStore& keys, const char* variable, const std::string& public_base, keys::KeyId id,
                      const char* missing) {
  // Asked before the key store, so with an override set the store is never read and a missing key
  // raises no message.
  if (auto base = base_override(variable)) return {*base, kPlaceholderKey};
  return {public_base, saved_key(keys, id, missing)};
}

std::string saved_key(keys::KeyStore& keys, keys::KeyId id, const char* missing) {
  auto key = keys.get(id);
  if (!key) throw Error::message(missing);
  return std::move(*key);
}

}  // namespace varnelle::engines
