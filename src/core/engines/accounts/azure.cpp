#include "core/engines/accounts/azure.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/error.hpp"

namespace varnelle::azure {

std::string host(std::string_view region) {
  bool plain = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!plain)
    throw Error::message(
        fmt::format("`{}` is not an Azure region id (for example southeastasia). Fix it in Settings.", region));
  return fmt::format("https://{}.tts.speech.microsoft.com", region);
}

engines::KeyCheck check_key(std::string_view region, keys::KeyStore& keys,
                            const std::function<std::string(std::string_view)>& host_of) {
  auto key = keys.get(keys::KeyId::AzureSpeech);
  if (!key) return engines::KeyCheck::Unknown;
  return engines::check_with(host_of(region) + "/cognitiveservices/voices/list", "Ocp-Apim-Subscription-Key", *key,
                             {401, 403});
}

}  // namespace varnelle::azure
