#include "shell/context.hpp"

#include <cstdlib>

namespace varnelle::shell {

namespace {

constexpr const char* kUpdateEndpoint = "https://updates.varnelle.app/downloads/latest.json";
// The public half of the release signing key; the private half is kept by
// whoever signs releases and never enters this repository.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODU1OEJBN0Q0NERBREI2MgpSV1JpMjlwRWZicFloWjNRVHYwREdKc3FaYjZQ"
    "NjQvNTdkR3U2MEFoa3h6THdDajFNTXJBdGVnMAo=";

}  // namespace

AppContext app_context() {
  AppContext context;
  context.assets = web_assets();
  if (const char* dev = std::getenv("VARNELLE_DEV_URL"); dev && *dev) context.dev_url = dev;
  context.updater = {kUpdateEndpoint, kUpdatePublicKey};
  return context;
}

}  // namespace varnelle::shell
