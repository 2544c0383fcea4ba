// The test replay engine: hands back a saved reply (in Scribe's format)
// after the delay of VARNELLE_FIXTURE_DELAY_MS, sending nothing anywhere.
// The delay ends at once when the job is paused.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>

#include "core/engines/speech/engine.hpp"

namespace varnelle::engines::fixture {

// VARNELLE_FIXTURE_DELAY_MS as digits with an optional leading "+"; anything
// else (absent, empty, a unit, a sign, too large) is no delay.
std::chrono::milliseconds delay();

class Fixture final : public SpeechEngine {
 public:
  explicit Fixture(std::filesystem::path replay) : replay_(std::move(replay)) {}
  // Waits the delay, then returns the replay file's bytes (Error::io when it
  // cannot be read). The sound, the hints and the shelf are not used.
  std::string transcribe(const std::filesystem::path& audio, const Hints& hints, const Paid& paid,
                         std::stop_token stop) override;
  Heard parse(std::string_view reply) const override;

 private:
  std::filesystem::path replay_;
};

}  // namespace varnelle::engines::fixture
