/*
 * Voices one line through Kiri's speech interface. `speak` checks the length, looks up the address
 * and key, builds the request with `body` and leaves the attempts to `send_line`. Its judge reads
 * each refusal through `reason` and either returns a text, which asks again, or throws the kind of
 * failure the voice job acts on.
 */
#include "core/engines/voice/kiri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/engines/voice/attempts.hpp"

namespace varnelle::kiri {
namespace {

// Folds only ASCII letters, whatever the locale, so "Credits" and "CREDIT" both match; `text` is
// taken by value because it is lowered in place.
bool mentions_credit(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text.find("credit") != std::string::npos;
}

// Kiri's own error answer: JSON with its `detail` or an error message. A
// body without one (a gateway's page, or none) may stand in for a clip Kiri made.
bool own_error(std::string_view body) {
  return engines::said_at(body, {{"detail"}, {"detail", "message"}, {"error", "message"}}).has_value();
}

const engines::Service& service() {
  // Static, since `Attempts` keeps only a reference to it.
  static const engines::Service words{"Kiri TTS", {}, reason, false, own_error};
  return words;
}

}  // namespace

// A pace of 1.256 goes out as 1.26: 125.6 rounds to 126, then is divided by 100. This is done in
// double so that the JSON carries 1.26 and not a float's longer digits.
json::Value body(std::string_view text, std::string_view voice, float pace) {
  std::string input(text);
  std::replace(input.begin(), input.end(), '\n', ' ');
  json::Value j = {{"input", input}, {"model", "kiritts"}, {"response_format", "wav"}, {"voice", voice}};
  // Compared in 32 bits, as Azure's rate is: 1.004 is the normal pace.
  if (std::fabs(pace - 1.0f) > 0.004f) j["speed"] = std::round(static_cast<double>(pace) * 100) / 100;
  return j;
}

std::string reason(std::string_view bytes) {
  const std::string text = utf8::lossy(bytes);
  return std::string(utf8::trim(engines::reason_at(text, {{"detail"}, {"detail", "message"}, {"error", "message"}}, 160)));
}

std::string Kiri::speak(std::string_view text, std::string_view voice, std::int8_t, float pace,
                        const engines::Kept& kept, std::stop_token stop) {
  // Counted in characters, not bytes: 4096 pass, 4097 fail the line.
  const std::size_t chars = utf8::count(text);
  if (chars > kMaxChars)
    throw engines::SpeakError::line_failed(fmt::format(
        "This line has {} characters; Kiri takes at most {} per request. Split the cue.", chars, kMaxChars));
  engines::Endpoint at;
  try {
    at = endpoint(keys_, public_base_);
  } catch (const Error& e) {
    throw engines::SpeakError::stop(e);
  }
  const http::Request request{http::Method::Post,
                              at.base + "/audio/speech",
                              {{"Authorization", "Bearer " + at.key}, {"Content-Type", "application/json"}},
                              http::Body::bytes(json::compact(body(text, voice, pace)), "application/json")};
  const auto judge = [](const http::Response& response) -> std::string {
    const long status = response.status;
    const std::string why = reason(response.body);
    if (status == 401)
      throw engines::SpeakError::stop(
          Error::message("Kiri did not accept the key (401). Check it in Settings, then resume."));
    if (status == 403)
      throw engines::SpeakError::stop(Error::message(
          fmt::format("Kiri refused the key (403: {}). API access needs the Starter plan or higher.", why)));
    // A 429 has two meanings, told apart by the word "credit" in the reason: spent credits stop
    // the job, since a short wait would not bring them back; anything else is taken as a rate
    // limit.
    if (status == 429) {
      if (mentions_credit(why))
        throw engines::SpeakError::stop(
            Error::message("Your Kiri plan's monthly credits are used up. Voiced cues are kept; resume once the "
                           "credits reset or the plan is raised."));
      // Thrown, so `send_line` does not spend its short waits on it; the voice job does the
      // waiting.
      throw engines::SpeakError::busy(fmt::format(
          "Kiri's rate limit is reached ({}). Its limits are 100 lines a minute, 1,000 an hour and 5,000 a day", why));
    }
    // The one answer that returns a text, and so the one that is asked again.
    if (status >= 500 && status <= 599) return fmt::format("Kiri answered {} ({})", status, why);
    throw engines::SpeakError::line_failed(fmt::format("Kiri refused this line ({}: {}).", status, why));
  };
  return engines::send_line({service(), judge, sleep_}, request, kept, std::move(stop));
}

}  // namespace varnelle::kiri
