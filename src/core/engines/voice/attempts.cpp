#include "core/engines/voice/attempts.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/error.hpp"
#include "core/engines/voice/engine.hpp"

namespace varnelle::engines {

std::string send_line(const Attempts& attempts, const http::Request& request, std::stop_token stop) {
  constexpr int kAttempts = 3;
  std::string last;
  for (int made = 0; made < kAttempts; ++made) {
    if (made > 0) attempts.sleep(std::chrono::seconds(1 << made), stop);
    Exchange sent = exchange(request, stop);
    // A reply that began and broke off was answered: asking again could pay twice.
    if (!sent.response && sent.cut_off)
      throw SpeakError::line_failed(
          fmt::format("The audio from {} was cut off ({}). Retry this cue.", attempts.short_name, sent.failure));
    if (!sent.response) {
      last = fmt::format("Could not reach {}: {}", attempts.service, sent.failure);
      continue;
    }
    http::Response& response = *sent.response;
    if (response.ok()) return std::move(response.body);
    last = attempts.judge(response);
  }
  throw SpeakError::stop(Error::message(fmt::format("{}. Resume to try again; voiced cues are kept.", last)));
}

}  // namespace varnelle::engines
