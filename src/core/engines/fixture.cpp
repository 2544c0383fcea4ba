/*
 * Stands in for a speech engine without sending anything: after a delay that the environment can
 * set, it returns the bytes of a stored reply, which the scribe parser then reads like a real one.
 */
#include "core/engines/fixture.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/engines/scribe.hpp"
#include "core/error.hpp"
#include "core/read_bytes.hpp"

namespace varnelle::engines::fixture {

// Digits only, with one leading "+" allowed: "+250" gives 250 ms, while "", "-5", "2s" and a
// number too large for 64 bits all mean no delay.
std::chrono::milliseconds delay() {
  const char* raw = std::getenv("VARNELLE_FIXTURE_DELAY_MS");
  if (!raw) return std::chrono::milliseconds(0);
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::chrono::milliseconds(0);
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::chrono::milliseconds(0);
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, ch - '0', &value))
      return std::chrono::milliseconds(0);
  }
  // A delay past what the clock can add is as good as forever; cap it there.
  constexpr std::uint64_t kLongest = std::uint64_t(1) << 50;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, kLongest)));
}

void pausable_sleep(std::chrono::milliseconds how_long, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  if (how_long.count() <= 0) return;
  std::unique_lock lock(mutex);
  // Nothing notifies `wake` and the predicate stays false, so the wait ends by timeout or by the
  // token; only the token's state tells the two apart.
  if (wake.wait_for(lock, stop, how_long, [] { return false; }) || stop.stop_requested())
    throw Error::paused();
}

std::string Fixture::transcribe(const std::filesystem::path&, const Hints&, std::stop_token stop) {
  pausable_sleep(delay(), stop);
  return read_bytes(replay_);
}

Heard Fixture::parse(std::string_view reply) const { return scribe::Scribe().parse(reply); }

}  // namespace varnelle::engines::fixture
