/*
 * Stands in for a speech engine by returning a saved file after an optional pausable delay; its
 * bytes go through Scribe's parser, so the file must hold a reply in that format.
 */
#include "core/engines/speech/fixture.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/speech/scribe.hpp"
#include "platform/pausable.hpp"

namespace varnelle::engines::fixture {

std::chrono::milliseconds delay() { return env_millis("VARNELLE_FIXTURE_DELAY_MS", std::chrono::milliseconds(0)); }

std::string Fixture::transcribe(const std::filesystem::path&, const Hints&, const Paid&, std::stop_token stop) {
  if (const auto wait = delay(); wait.count() > 0) pausable::sleep_for(wait, stop);
  return read_bytes(replay_);
}

Heard Fixture::parse(std::string_view reply) const { return scribe::Scribe().parse(reply); }

}  // namespace varnelle::engines::fixture
