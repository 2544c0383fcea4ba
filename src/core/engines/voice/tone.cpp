/*
 * Stands in for a real voice with a sine tone. `source` turns the line, voice, pitch and pace into
 * an ffmpeg source description; `speak` runs ffmpeg on it and puts a WAV header before the raw
 * samples.
 */
#include "core/engines/voice/tone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "core/engines/speech/fixture.hpp"
#include "core/media/ffmpeg.hpp"
#include "core/media/wav.hpp"
#include "platform/pausable.hpp"

namespace varnelle::engines::tone {

std::string source(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace) {
  std::uint64_t visible = 0;
  for (std::size_t i = 0; i < text.size();)
    if (!utf8::is_space(utf8::next(text, i))) ++visible;
  // Ten visible characters give 0.75 s at pace 1 and 0.375 s at pace 2; two give 0.15 s, raised to
  // 0.2 s.
  const double seconds = std::max(static_cast<double>(visible) * 75 / 1000 / static_cast<double>(pace), 0.2);
  const double base = voice.find("Sreymom") != std::string_view::npos ? 240 : 150;
  // Twelve semitones double the frequency: 150 Hz becomes 300 Hz at +12 and 75 Hz at -12.
  const double hertz = base * std::pow(2.0, static_cast<double>(pitch_st) / 12);
  return fmt::format("sine=frequency={}:duration={}:sample_rate=48000", fixed(hertz, 1), fixed(seconds, 3));
}

std::string Tone::speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                        std::stop_token stop) {
  if (const auto wait = fixture::delay(); wait.count() > 0) pausable::sleep_for(wait, stop);
  if (text.find("#fail") != std::string_view::npos)
    throw SpeakError::line_failed("The test engine was told to fail this line.");
  process::Output out;
  try {
    out = ffmpeg::run({.args = {"-v", "error", "-nostdin", "-f", "lavfi", "-i", source(text, voice, pitch_st, pace),
                                "-ac", "1", "-f", "s16le", "-c:a", "pcm_s16le", "pipe:1"},
                       .raw_out = true,
                       .failure_detail = [](std::string_view err) { return std::string(utf8::trim(err)); }},
                      stop);
  } catch (const Error& e) {
    // A pause is no failure, so it passes through unchanged; other errors become Stop.
    if (e.is_paused()) throw;
    throw SpeakError::stop(e);
  }
  // A sample is two bytes, so half the byte count is the sample count, known only once ffmpeg has
  // finished.
  const auto head = wav::header(out.out.size() / 2);
  std::string clip(head.begin(), head.end());
  return clip + out.out;
}

}  // namespace varnelle::engines::tone
