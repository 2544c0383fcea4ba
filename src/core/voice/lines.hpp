// Voice lines: what each cue is to become, shared by the Voice screen and
// the voice job so that both find a clip under the same key.
// - read_cues: the one reader of the Khmer subtitle file in voicing (the
//   job decodes the bytes it hashed the same way, srt::from_bytes).
// - tag / tags_of: the speaker labels ("all" for cues without a speaker,
//   then "S1", "S2", … by number).
// - plan: the cues with their voice, pitch and pace (within the engine's
//   limits), clip-cache key, the silence after them, and the speed-up and
//   overrun rule that apply.
// - Line::fit: how a clip of a given length fits its cue.
// The key is the first 24 hex digits of the SHA-256 of
// "<engine id>|<voice>|<pitch>|<pace, 2 decimals>|<take>|<trimmed text>":
// times, max_speed and rule do not enter it.
// Thread-safe: pure functions but read_cues, which reads one file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/media/srt.hpp"
#include "core/voice/choice.hpp"
#include "core/voice/draft.hpp"

namespace varnelle::voice {

// The cues of a subtitle file, read as every job reads one (srt::read_file).
// Throws Error::io.
std::vector<srt::Cue> read_cues(const std::filesystem::path& srt);

// "S3" for speaker 3, "all" for none.
std::string tag(std::optional<std::uint8_t> speaker);
// The distinct speakers of the cues: none first when a cue has none, then by
// number (speaker 10 after 9).
std::vector<std::optional<std::uint8_t>> tags_of(const std::vector<srt::Cue>& cues);
// tags_of as labels.
std::vector<std::string> labels_of(const std::vector<srt::Cue>& cues);

// How a clip fits its cue.
struct Fit {
  enum class Outcome { Fits, IntoGap, TooLong, Cut };
  std::uint64_t over_ms = 0;  // how far the placed clip runs past the cue's end
  float speed = 1.0f;         // the tempo it is played at
  Outcome outcome = Outcome::Fits;
  bool operator==(const Fit&) const = default;
};

struct Line {
  srt::Cue cue;
  std::string voice;
  std::string key;  // 24 lowercase hex digits
  float pace = 1.0f;
  std::int8_t pitch_st = 0;
  std::uint64_t gap_ms = 0;  // silence after the cue, to the next start or the film's end
  float max_speed = 1.0f;    // 1.0 to 1.3
  Overrun rule = Overrun::Flag;

  // The speed (at most max_speed, to the hundredth above what is needed) and
  // overrun of a clip of `clip_ms`, and what becomes of it under the rule.
  Fit fit(std::uint64_t clip_ms) const;
};

// One line per cue, in order. `total_ms` is the film's length.
std::vector<Line> plan(const std::vector<srt::Cue>& cues, const Draft& draft, const VoiceChoice& engine,
                       std::uint64_t total_ms);

}  // namespace varnelle::voice
