/*
 * Builds the address, the key lookup and the SSML request body for Azure speech. Text passes
 * through prosody_body(), which flattens line breaks, escapes it and adds pace and pitch, before
 * ssml() wraps it in a Khmer document with the voice.
 */
#include "core/engines/accounts/azure.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "core/engines/cloud.hpp"

namespace varnelle::azure {

std::string host(std::string_view region) {
  // The region becomes part of a host name, so a dot, slash, space or capital is refused. Empty
  // text needs its own test, because all_of is true for it.
  bool plain = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  if (!plain)
    throw Error::message(
        fmt::format("`{}` is not an Azure region id (for example southeastasia). Fix it in Settings.", region));
  return fmt::format("https://{}.tts.speech.microsoft.com", region);
}

std::string key(keys::KeyStore& keys) {
  return engines::saved_key(keys, keys::KeyId::AzureSpeech,
                            "No Azure Speech key is saved. Add it on this screen or in Settings, then resume.");
}

// Goes through the text once, so the "&" of an entity it has just written is not escaped again.
// Text that is already escaped would be: "&lt;" becomes "&amp;lt;".
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string prosody_body(std::string_view text, std::int8_t pitch_st, float pace) {
  std::string attributes;
  // Compared in 32 bits: 1.004 stays the normal pace, 1.005 does not.
  if (std::fabs(pace - 1.0f) > 0.004f) attributes += fmt::format(" rate=\"{}\"", fixed(pace, 2));
  // The sign is written for raised pitch too, as in "+2st", because SSML reads a signed value as a
  // change from the voice's own pitch.
  if (pitch_st != 0) attributes += fmt::format(" pitch=\"{:+}st\"", static_cast<int>(pitch_st));
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::string body = escape(line);
  // At normal pace and pitch the text goes without a prosody element.
  if (attributes.empty()) return body;
  return fmt::format("<prosody{}>{}</prosody>", attributes, body);
}

std::string ssml(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace) {
  // The voice is escaped here because it sits inside an attribute; the text comes back from
  // prosody_body() already escaped and must not be escaped twice.
  return fmt::format(
      R"(<speak version="1.0" xmlns="http://www.w3.org/2001/10/synthesis" xml:lang="km-KH"><voice name="{}">{}</voice></speak>)",
      escape(voice), prosody_body(text, pitch_st, pace));
}

engines::KeyCheck check_key(std::string_view region, keys::KeyStore& keys,
                            const std::function<std::string(std::string_view)>& host_of) {
  auto key = keys.get(keys::KeyId::AzureSpeech);
  // Unlike key(), a missing key is an answer here and not a failure. It returns before host_of
  // runs, so no address is built without a key.
  if (!key) return engines::KeyCheck::Unknown;
  return engines::check_with(host_of(region) + "/cognitiveservices/voices/list", "Ocp-Apim-Subscription-Key", *key,
                             {401, 403});
}

}  // namespace varnelle::azure
