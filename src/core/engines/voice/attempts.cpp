#include "core/engines/voice/attempts.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/error.hpp"
#include "core/engines/voice/engine.hpp"

namespace varnelle::engines {

namespace {

// An attempt that billed nothing and is worth making again, with why.
struct Again {
  std::string problem;
};

}  // namespace

std::string send_line(const Attempts& attempts, const http::Request& request, const Kept& kept,
                      std::stop_token stop) {
  constexpr int kAttempts = 3;
  Billed billed = kept.billed;
  // Only an answer of the service's own, or a request that never left, is
  // read here: the door tells every other outcome as lost.
  billed.read = [judge = attempts.judge, name = attempts.service.name](Exchange sent) -> std::string {
    if (!sent.response) throw Again{fmt::format("Could not reach {}: {}", name, sent.failure)};
    if (sent.response->ok()) return std::move(sent.response->body);
    throw Again{judge(*sent.response)};
  };
  http::Request line = request;
  line.limits = billed_limits();
  std::string last;
  for (int made = 0; made < kAttempts; ++made) {
    if (made > 0) attempts.sleep(std::chrono::seconds(1 << made), stop);
    try {
      return ask_billed(attempts.service, [line] { return exchange(line, {}); }, kept.shelf, kept.name, billed,
                        keep_of(kept), stop);
    } catch (const Again& again) {
      last = again.problem;
    }
  }
  throw SpeakError::stop(Error::message(fmt::format("{}. Resume to try again; voiced cues are kept.", last)));
}

}  // namespace varnelle::engines
