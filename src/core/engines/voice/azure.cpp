#include "core/engines/voice/azure.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/voice/attempts.hpp"

namespace varnelle::azure {

std::string Azure::speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                         std::stop_token stop) {
  std::string url;
  std::string saved;
  try {
    url = host_of_(region_) + "/cognitiveservices/v1";
    saved = key(keys_);
  } catch (const Error& e) {
    throw engines::SpeakError::stop(e);
  }
  const http::Request request{http::Method::Post,
                              url,
                              {{"Ocp-Apim-Subscription-Key", saved},
                               {"Content-Type", "application/ssml+xml"},
                               {"X-Microsoft-OutputFormat", "riff-48khz-16bit-mono-pcm"},
                               {"User-Agent", "varnelle"}},
                              http::Body::bytes(ssml(text, voice, pitch_st, pace), "application/ssml+xml")};
  const auto judge = [this](const http::Response& response) -> std::string {
    const long status = response.status;
    if (status == 401 || status == 403)
      throw engines::SpeakError::stop(Error::message(fmt::format(
          "Azure did not accept the key for region {} ({}). Check the key and the region in Settings, then resume.",
          region_, status)));
    if (status == 429 || (status >= 500 && status <= 599))
      return fmt::format("Azure answered {} (busy or over the quota)", status);
    throw engines::SpeakError::line_failed(fmt::format(
        "Azure refused this line ({}: {}).", status, utf8::trim(engines::first_chars(response.text(), 160))));
  };
  return engines::send_line({"Azure Speech", "Azure", judge, sleep_}, request, std::move(stop));
}

}  // namespace varnelle::azure
