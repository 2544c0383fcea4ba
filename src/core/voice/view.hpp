// The Voice screen's model of one Khmer subtitle file: every cue with its
// speaker, voice, clip state, speed-up and overrun, the completed draft, and
// the chosen engine's catalogue and limits. Built from what lies on disk (the
// subtitle and speakers files, the clip cache's metadata and failure files,
// the cue snapshot); never calls an engine, never writes a clip.
// The cue snapshot ".work/voice/<track name>.cues.json" holds the cues the
// track was last made or kept from; changed() lists the cues edited since.
// Thread-safe: no shared state; may run while a voice job writes the cache.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/voice/choice.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/lines.hpp"

namespace varnelle::voice {

enum class State { Waiting, Ready, IntoGap, TooLong, Cut, Failed, Empty };

struct CueView {
  std::uint32_t n = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::uint8_t> speaker;
  std::string text;  // as read, not trimmed
  State state = State::Waiting;
  std::optional<std::uint64_t> voice_ms;  // the cached clip's length
  float speed = 1.0f;
  std::uint64_t over_ms = 0;
  std::uint64_t gap_ms = 0;
  float max_speed = 1.0f;
  Overrun rule = Overrun::Flag;
  std::vector<std::uint8_t> peaks;
  std::optional<std::filesystem::path> clip;  // what the track would lay
  std::optional<std::string> reason;          // why the last voicing failed
  std::uint64_t chars = 0;                    // billed by the engine
};

struct View {
  std::filesystem::path srt;
  std::filesystem::path out;  // the voice track
  bool out_exists = false;
  Draft draft;  // completed
  Speakers speakers;
  std::vector<std::string> tags;
  std::vector<CueView> cues;
  std::vector<std::uint32_t> changed;
  std::uint64_t total_ms = 0;
  VoiceChoice engine;  // written as its catalogue, id and ranges
};

// Every key is written, optional values as null. Throws Error::json for a
// path that is not UTF-8.
void to_json(json::Ordered& j, State state);
void to_json(json::Ordered& j, const CueView& cue);
void to_json(json::Ordered& j, const View& view);

// The view of the subtitle file with `draft` (completed here) and `engine`.
// The film's length is `duration_ms` when given and not 0, else the end of
// the last cue. Throws Error::io when the subtitle file cannot be read.
View open(const std::filesystem::path& srt, Draft draft, const VoiceChoice& engine,
          std::optional<std::uint64_t> duration_ms);

// The numbers of the cues that are not in the snapshot of the subtitle
// file's track, or differ from it in time, speaker or text, in file order.
// No snapshot, or one that does not read: none. Never fails.
std::vector<std::uint32_t> changed(const std::filesystem::path& srt, const std::vector<srt::Cue>& cues);

// Writes the cue snapshot of `track` (compact), creating its folder.
// Throws Error::io or Error::json.
void write_snapshot(const std::filesystem::path& track, const std::vector<srt::Cue>& cues);

}  // namespace varnelle::voice
