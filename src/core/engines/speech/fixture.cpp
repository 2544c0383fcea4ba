#include "core/engines/speech/fixture.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/speech/scribe.hpp"
#include "platform/pausable.hpp"

namespace varnelle::engines::fixture {

std::chrono::milliseconds delay() {
  const char* raw = std::getenv("VARNELLE_FIXTURE_DELAY_MS");
  if (!raw) return std::chrono::milliseconds(0);
  const auto value = read_unsigned<std::uint64_t>(raw);
  if (!value) return std::chrono::milliseconds(0);
  // A delay past what the clock can add is as good as forever; cap it there.
  constexpr std::uint64_t kLongest = std::uint64_t(1) << 50;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*value, kLongest)));
}

std::string Fixture::transcribe(const std::filesystem::path&, const Hints&, std::stop_token stop) {
  if (const auto wait = delay(); wait.count() > 0) pausable::sleep_for(wait, stop);
  return read_bytes(replay_);
}

Heard Fixture::parse(std::string_view reply) const { return scribe::Scribe().parse(reply); }

}  // namespace varnelle::engines::fixture
