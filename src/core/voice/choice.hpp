// The chosen voice engine, as settings and job records store it, and the one
// table of the five engines: id (also the price key), label, name in
// messages, voice catalogue and the pitch and pace they accept. Speaking a
// line goes through here to the engine, and so does the count of characters
// the engine bills for it.
// Thread-safe: plain values and constant tables.
#pragma once
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "core/engines/billed.hpp"
#include "core/engines/cloud.hpp"

namespace varnelle::voice {

// One voice of an engine's catalogue. The first voice of a catalogue is the
// engine's fallback.
struct Voice {
  std::string_view id;      // what a cast entry holds and the engine is given
  std::string_view label;   // "Piseth · male"
  std::string_view gender;  // "male" or "female"
};

// {"id", "label", "gender", "styles": []}.
void to_json(json::Ordered& j, const Voice& voice);

class VoiceChoice {
 public:
  enum class Kind { Azure, Kiri, Voxcpm, VoxcpmLocal, Fixture };

  VoiceChoice() = default;
  static VoiceChoice azure(std::string region);
  static VoiceChoice kiri() { return VoiceChoice(Kind::Kiri); }
  static VoiceChoice voxcpm() { return VoiceChoice(Kind::Voxcpm); }
  static VoiceChoice voxcpm_local() { return VoiceChoice(Kind::VoxcpmLocal); }
  static VoiceChoice fixture() { return VoiceChoice(Kind::Fixture); }

  Kind kind() const { return kind_; }
  // The Azure region id; empty for the others.
  const std::string& region() const { return region_; }

  // "azure_tts_neural", "kiritts", "voxcpm", "voxcpm_local" or "fixture":
  // the engine id, which is also its price key.
  std::string_view id() const;
  // What the screen and quotes show ("Azure neural voices · cloud").
  std::string_view label() const;
  // What messages say ("Azure Speech").
  std::string_view name() const;
  std::span<const Voice> voices() const;
  // Inclusive ranges.
  std::pair<std::int8_t, std::int8_t> pitch_range() const;
  std::pair<float, float> pace_range() const;

  // The characters (Unicode scalar values) the engine bills for a line: the
  // SSML body Azure would be sent for Azure and the test tones, the trimmed
  // text for the others.
  std::uint64_t chars(std::string_view text, std::int8_t pitch_st, float pace) const;

  // Speaks the line with this engine, and keeps the clip as `kept` says
  // before it is given back: a billed engine's line goes through the door
  // for billed calls (engines::BilledVoiceEngine), a kept one is given back
  // unasked. Its retry waits go through `sleep`. Throws engines::SpeakError,
  // the door's Error for a paid clip lost, the keep's own, or
  // Error::paused() once `stop` fires.
  std::string speak(std::string_view text, std::string_view voice, std::int8_t pitch_st, float pace,
                    const engines::Kept& kept, std::stop_token stop,
                    const engines::Sleeper& sleep = engines::real_sleeper()) const;

  bool operator==(const VoiceChoice&) const = default;

 private:
  explicit VoiceChoice(Kind kind) : kind_(kind) {}
  Kind kind_ = Kind::Fixture;  // sends nothing until one is chosen
  std::string region_;
};

// {"kind": "azure", "region": "southeastasia"}, {"kind": "kiri"}, and so on:
// `kind` first. Reading needs `kind` (one of the five, in lower case) and,
// for Azure, `region` as text; other keys are ignored. Throws Error::json.
void to_json(json::Ordered& j, const VoiceChoice& choice);
void to_json(json::Value& j, const VoiceChoice& choice);
void read_record(const json::Reader& r, VoiceChoice& choice);

}  // namespace varnelle::voice
