// How long a Khmer line takes to say. Text is measured in Khmer units (about
// one spoken syllable onset each: consonants and independent vowels count 1,
// one written under another through the coeng counts nothing, digits 1.5,
// ASCII letters 0.5, everything else nothing), and a speaker's rate is in
// units per second. The voice job measures the rates and writes them beside
// the voice track; translation budgets its lines with them and counts the
// lines that run too long. The page applies the same weights and constants.
// Thread-safe: plain values and pure functions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace varnelle::say {

// The rate of every speaker until a film has been voiced.
inline constexpr double kBaseRate = 8.0;
// A line may run 10 % over its cue.
inline constexpr double kTolerance = 1.1;
// The least budget a cue gets, even one of zero length.
inline constexpr std::uint32_t kLeastBudget = 1;

// The Khmer units of UTF-8 `text`: one pass, no allocation. A malformed byte
// counts as a character of weight 0.
double units(std::string_view text);

// A cue's length in milliseconds: end minus start, 0 when the end lies first.
std::uint64_t cue_ms(std::uint64_t start_ms, std::uint64_t end_ms);

// Speaking rates in units per second, overall and per speaker label
// ("S1", "S2", ...). The voice job's timing file may also hold the label
// "all" for the cues without a speaker; translation never asks for it, since
// a cue without a speaker takes the overall rate. A rate counts only when it
// is finite and greater than 0.
struct SpeechRates {
  std::optional<double> default_rate;      // "default"
  std::map<std::string, double> speakers;  // byte order: "S10" before "S2"

  // The rates measured for the Khmer subtitle file at `km_srt`: the timing
  // file beside its voice track (<stem>.km.srt → <stem>.km.voice-timing.json).
  // A missing, unreadable or malformed file gives empty rates; never fails.
  static SpeechRates load(const std::filesystem::path& km_srt);

  // The speaker's own rate, else the overall rate, else kBaseRate; always
  // finite and greater than 0.
  double rate(std::optional<std::uint8_t> speaker) const;

  // Whether `text` takes longer to say than `duration_ms` × kTolerance allows
  // (strictly longer: a line that fills exactly 110 % of its cue fits).
  bool too_long(std::string_view text, std::optional<std::uint8_t> speaker, std::uint64_t duration_ms) const;

  // The units a cue of `duration_ms` holds at the speaker's rate, rounded
  // down, at least kLeastBudget, saturating at the largest 32-bit count.
  std::uint32_t budget(std::optional<std::uint8_t> speaker, std::uint64_t duration_ms) const;

  bool operator==(const SpeechRates&) const = default;
};

// {"default": number or null, "speakers": {...}}: "default" always written.
void to_json(json::Ordered& j, const SpeechRates& rates);
void to_json(json::Value& j, const SpeechRates& rates);
// Both keys optional, unknown keys ignored, a top-level key given twice
// refused. A speaker written as null (how a rate that was not a number is
// written) counts as absent.
void read_record(const json::Reader& r, SpeechRates& rates);

}  // namespace varnelle::say
