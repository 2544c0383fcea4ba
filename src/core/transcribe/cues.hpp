// The cue builder: an engine's timed words become numbered subtitle cues with
// speakers, cut at sentence ends, speaker changes, pauses and length limits,
// and every cue a person should look at again carries review flags.
// A pure function: no files, no clock, no randomness; the same words and
// limits always give the same cues.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/media/srt.hpp"

namespace varnelle::transcribe::cues {

// The two limits of a cue.
struct CueRules {
  std::uint64_t max_chars = 0;  // characters (Unicode scalar values)
  std::uint64_t max_ms = 0;
  bool operator==(const CueRules&) const = default;
};

// One reason to look at a cue again, in the order flags are listed.
enum class Flag : std::uint8_t { LowConfidence, VeryShort, Overlap, UncertainSpeaker };

// The review record of one cue.
struct Review {
  std::uint32_t n = 0;
  std::vector<Flag> flags;
  std::optional<float> confidence;  // the lowest of its words' confidences
  bool checked = false;
  bool operator==(const Review&) const = default;
};

struct Built {
  std::vector<srt::Cue> cues;        // numbered 1, 2, 3, ... in time order
  std::vector<Review> reviews;       // one per cue, same order, unchecked
  std::vector<std::string> labels;   // engine labels by first appearance; labels[k-1] is speaker k
  std::vector<Flag> checks;          // the flags this transcript was examined for
};

// Never fails; no words give no cues, no reviews, no labels, and the checks.
Built build(const engines::Heard& heard, const CueRules& rules);

std::string_view flag_name(Flag flag);

void to_json(json::Ordered& j, const CueRules& rules);
void read_record(const json::Reader& r, CueRules& rules);
void to_json(json::Ordered& j, Flag flag);
void to_json(json::Value& j, Flag flag);
void read_record(const json::Reader& r, Flag& flag);
void to_json(json::Ordered& j, const Review& review);
void read_record(const json::Reader& r, Review& review);

}  // namespace varnelle::transcribe::cues
