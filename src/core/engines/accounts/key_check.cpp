/*
 * Turns one GET into a verdict on a key, and a verdict into its JSON word. Only http::Failure is
 * absorbed as Unknown; other exceptions reach the caller.
 */
#include "core/engines/accounts/key_check.hpp"

#include <algorithm>

#include "platform/http.hpp"

namespace varnelle::engines {

void to_json(json::Ordered& j, KeyCheck verdict) {
  switch (verdict) {
    case KeyCheck::Valid: j = "valid"; return;
    case KeyCheck::Invalid: j = "invalid"; return;
    case KeyCheck::Unknown: j = "unknown"; return;
  }
}

KeyCheck check_with(const std::string& url, const std::string& header, const std::string& value,
                    std::initializer_list<long> refusing, std::stop_token stop) {
  http::Response reply;
  try {
    reply = http::send({http::Method::Get, url, {{header, value}}}, std::move(stop));
  } catch (const http::Failure&) {
    return KeyCheck::Unknown;  // no connection or a broken reply proves nothing about the key
  }
  if (reply.ok()) return KeyCheck::Valid;
  // Each service lists its own refusing statuses: with {401}, a 401 is Invalid, while a 403 or 429
  // falls through to Unknown.
  if (std::find(refusing.begin(), refusing.end(), reply.status) != refusing.end()) return KeyCheck::Invalid;
  return KeyCheck::Unknown;
}

}  // namespace varnelle::engines
