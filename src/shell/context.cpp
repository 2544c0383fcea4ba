#include "shell/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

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
  if (const char* dev = std::getenv("VARNELLE_DEV_URL"); dev && *dev) {
    // The page it names may call every command, so only a server on this machine will do.
    std::string_view url = dev;
    if (url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:"))
      context.dev_url = dev;
    else
      std::fprintf(stderr, "VARNELLE_DEV_URL ignored: only http://127.0.0.1:<port>/ or http://localhost:<port>/\n");
  }
  context.updater = {kUpdateEndpoint, kUpdatePublicKey};
  return context;
}

}  // namespace varnelle::shell
