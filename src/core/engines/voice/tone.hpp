// The test-tone engine: answers every line with a sine tone made by ffmpeg,
// sending nothing anywhere, so voicing runs without a network or a key.
// A tone lasts 75 ms per visible character at pace 1 (0.2 s at least); it is
// pitched at 150 Hz, or 240 Hz for a voice whose id holds "Sreymom", moved by
// the pitch in semitones. A line holding "#fail" fails without a process.
// VARNELLE_FIXTURE_DELAY_MS makes every line wait first; a pause ends the
// wait, and kills ffmpeg, at once.
// Thread-safe: no state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engines/voice/engine.hpp"

namespace varnelle::engines::tone {

// ffmpeg's lavfi source of the line's tone:
// "sine=frequency=<f, 1 decimal>:duration=<d, 3 decimals>:sample_rate=48000".
std::string source(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace);

class Tone final : public VoiceEngine {
 public:
  // A WAV of 48 kHz mono 16-bit samples. LineFailed for "#fail"; Stop when
  // ffmpeg is missing, cannot start or fails; never Busy.
  std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                    std::stop_token stop) override;
};

}  // namespace varnelle::engines::tone
