/*
 * Reads the saved Gemini key, tries it on a one-item listing, and takes the reason out of error
 * bodies. reason() and own_error() share one lookup, so they cannot disagree about what Gemini
 * said.
 */
#include "core/engines/accounts/gemini.hpp"

#include <optional>

#include "core/engines/cloud.hpp"

namespace varnelle::gemini {

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::Gemini,
                            "No Gemini key is saved. Add it on this screen or in Settings, then resume.");
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& base) {
  return engines::check_with(base + "/models?pageSize=1", "x-goog-api-key", key(keys), {400, 401, 403});
}

namespace {

// What Gemini's own error answer says: its error.message.
std::optional<std::string> said(std::string_view body) { return engines::said_at(body, {{"error", "message"}}); }

}  // namespace

// An empty error.message still counts as said: the reason is then empty, not the start of the
// body.
std::string reason(std::string_view body) { return said(body).value_or(engines::first_chars(body, 200)); }

bool own_error(std::string_view body) { return said(body).has_value(); }

}  // namespace varnelle::gemini
