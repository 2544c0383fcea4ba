/*
 * Supplies the AssemblyAI side of the shared account code: the key, the address, a key check and
 * the wording of failures. The check goes through endpoint(), so it follows the same address
 * override as other callers of it, while reason() and service() share one reading of the error
 * body.
 */
#include "core/engines/accounts/assemblyai.hpp"

#include <optional>

namespace varnelle::assemblyai {

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::AssemblyAi,
                            "No AssemblyAI key is saved. Add it on this screen or in Settings, then resume.");
}

engines::Endpoint endpoint(keys::KeyStore& keys, const std::string& public_base) {
  // The key is passed as a function, not a value, so that it need not be read when the address is
  // overridden.
  return engines::endpoint_for("VARNELLE_ASSEMBLYAI_URL", public_base, [&] { return key(keys); });
}

engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& public_base) {
  auto [base, key] = endpoint(keys, public_base);
  // The key alone, with no scheme word: that is how AssemblyAI reads it.
  return engines::check_with(base + "/transcript?limit=1", "authorization", key, {401});
}

namespace {

// What AssemblyAI's own error answer says: its top-level `error` text.
std::optional<std::string> said(std::string_view body) { return engines::said_at(body, {{"error"}}); }

}  // namespace

std::string reason(std::string_view body) { return said(body).value_or(engines::first_chars(body, 200)); }

const engines::Service& service() {
  static const engines::Service words{
      "AssemblyAI",
      {{{401}, "AssemblyAI did not accept the key ({}). Save a new key, then resume."},
       {{402, 429}, "AssemblyAI refused the run ({}). Check your account's balance, then resume."}},
      reason,
      false,
      [](std::string_view body) { return said(body).has_value(); },
  };
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  return words;
}

}  // namespace varnelle::assemblyai
