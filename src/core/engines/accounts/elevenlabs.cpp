/*
 * Supplies the ElevenLabs side of the shared cloud code: an address tests can move, the key and
 * its check, and the words for refused calls. The same `detail` lookup finds the reason to show
 * and decides whether an error is the service's own.
 */
#include "core/engines/accounts/elevenlabs.hpp"

namespace varnelle::elevenlabs {
namespace {

engines::TestableAddress& address() {
  static engines::TestableAddress speech(kBase);
  return speech;
}

}  // namespace

std::string base() { return address().get(); }

void set_base_for_tests(std::optional<std::string> base) { address().aim_for_tests(std::move(base)); }

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::ElevenLabs,
                            "No ElevenLabs key is saved. Add it on this screen or in Settings, then resume.");
}

// Uses the `base` passed in, not base(), so aiming the test address does not move this check.
// key() throws before anything is sent when no key is saved.
engines::KeyCheck check_key(keys::KeyStore& keys, const std::string& base) {
  return engines::check_with(base + "/user", "xi-api-key", key(keys), {401});
}

std::string reason(std::string_view body) { return engines::reason_at(body, {{"detail", "message"}, {"detail"}}); }

namespace {

// ElevenLabs' own error answer: its `detail`, a text or an object with a message.
bool own_error(std::string_view body) { return engines::said_at(body, {{"detail", "message"}, {"detail"}}).has_value(); }

}  // namespace

const engines::Service& service() {
  static const engines::Service words{
      "ElevenLabs",
      {{{401}, "ElevenLabs did not accept the key ({}). Save a new key, then resume."},
       {{402, 429}, "ElevenLabs refused the run ({}). Check your plan's credit, then resume."}},
      reason,
      false,
      own_error,
  };
  return words;
}

}  // namespace varnelle::elevenlabs
