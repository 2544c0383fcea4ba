/*
 * Turns one line into a billed Azure request and sorts the service's answers into what happens
 * next. `speak` settles the address and the key, builds the SSML request, then hands it with a
 * judge to `send_line`, which owns the attempts and waits.
 */
#include "core/engines/voice/azure.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/voice/attempts.hpp"

namespace varnelle::azure {

namespace {

// The reason of an error body: its first 160 characters, trimmed.
std::string reason(std::string_view body) {
  return std::string(utf8::trim(engines::first_chars(utf8::lossy(body), 160)));
}

// Azure's own error answer: a JSON error with its code or message. A body
// without one (a gateway's page, or none) may stand in for a clip Azure made.
bool own_error(std::string_view body) {
  return engines::said_at(body, {{"error", "message"}, {"error", "code"}}).has_value();
}

const engines::Service& service() {
  // Static because `Attempts` holds it by reference, so it must outlive the call that is given it.
  static const engines::Service words{"Azure Speech", {}, reason, false, own_error};
  return words;
}

}  // namespace

std::string Azure::speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                         const engines::Kept& kept, std::stop_token stop) {
  std::string url;
  std::string saved;
  try {
    url = host_of_(region_) + "/cognitiveservices/v1";
    saved = key(keys_);
  } catch (const Error& e) {
    // A plain Error becomes Stop here, while nothing has been sent or billed yet.
    throw engines::SpeakError::stop(e);
  }
  const http::Request request{http::Method::Post,
                              url,
                              {{"Ocp-Apim-Subscription-Key", saved},
                               {"Content-Type", "application/ssml+xml"},
                               {"X-Microsoft-OutputFormat", "riff-48khz-16bit-mono-pcm"},
                               {"User-Agent", "varnelle"}},
                              http::Body::bytes(ssml(text, voice, pitch_st, pace), "application/ssml+xml")};
  // The region is copied in, not read through `this`: the judge may still run on the call's thread
  // after the engine is gone.
  const auto judge = [region = region_](const http::Response& response) -> std::string {
    const long status = response.status;
    if (status == 401 || status == 403)
      throw engines::SpeakError::stop(Error::message(fmt::format(
          "Azure did not accept the key for region {} ({}). Check the key and the region in Settings, then resume.",
          region, status)));
    // Returned, not thrown: a 503 is asked again, and its text reaches the user only if the last
    // attempt fails too.
    if (status == 429 || (status >= 500 && status <= 599))
      return fmt::format("Azure answered {} (busy or over the quota)", status);
    // Whatever is left, such as a 400, fails this line alone and is not asked again.
    throw engines::SpeakError::line_failed(fmt::format(
        "Azure refused this line ({}: {}).", status, reason(response.body)));
  };
  return engines::send_line({service(), judge, sleep_}, request, kept, std::move(stop));
}

}  // namespace varnelle::azure
