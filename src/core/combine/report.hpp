// The render report: the loudness the export reached, whether the voice
// track is as long as the film, how many cues and speakers its cue file
// holds, and the places worth a look (lines whose voice runs past their cue
// into the gap after it, and the first line of each speaker who shares a
// voice with another). Also the viewer subtitles the export carries or burns
// in, made from the same cues.
// Pure functions but for silences() (runs ffmpeg) and cast_of() (reads
// film.json). Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/combine/graph.hpp"
#include "core/media/srt.hpp"

namespace varnelle::combine {

struct LengthCheck {
  double video_s = 0;
  double voice_s = 0;   // without the offset
  double diff_s = 0;    // the shifted voice's end after the film's, in seconds
  bool matches = false;  // |diff_s| ≤ 0.5
  bool operator==(const LengthCheck&) const = default;
};

struct Look {
  std::uint64_t at_ms = 0;  // the cue's start on the voice track's time line
  std::string note;
  bool operator==(const Look&) const = default;
};

struct Report {
  std::uint64_t took_s = 0;
  Loudness loudness;  // of the export pass
  LengthCheck length;
  std::optional<std::uint32_t> cues;     // none when the cue file cannot be read
  std::optional<std::uint32_t> speakers;
  std::uint32_t overruns = 0;
  std::vector<Look> look;
  bool operator==(const Report&) const = default;
};

// report.json's form: keys in field order, cues and speakers as null when none.
void to_json(json::Ordered& j, const LengthCheck& length);
void to_json(json::Ordered& j, const Look& look);
void to_json(json::Ordered& j, const Report& report);
// Objects (a key given twice fails) or arrays of their values (4, 2 and 7);
// every key required but cues and speakers.
void read_record(const json::Reader& r, LengthCheck& out);
void read_record(const json::Reader& r, Look& out);
void read_record(const json::Reader& r, Report& out);

LengthCheck length_check(double video_s, double voice_s, std::int32_t offset_ms);

// The number of distinct speaker numbers among the cues that have one.
std::uint32_t speaker_count(const std::vector<srt::Cue>& cues);

// ffmpeg's silence detection over the voice track (below −40 dB for 0.1 s
// at least): its standard error, whatever its exit. Not pausable. Throws
// Error::missing("ffmpeg") and Error::io when it cannot start.
std::string silences(const std::filesystem::path& voice);

// The sounding stretches between the silences the text reports, in seconds;
// one that does not end in a silence runs to `duration_s`.
std::vector<std::pair<double, double>> sounds(std::string_view silence_text, double duration_s);

// One look per cue whose sound runs at least 0.2 s past its end into the gap
// (up to the next cue's start), in cue order.
std::vector<Look> overruns(const std::vector<srt::Cue>& cues, const std::vector<std::pair<double, double>>& spans);

// The cast recorded in film.json for the voice track (speaker key → entry);
// none without a film, a record or a cast.
std::optional<std::map<std::string, json::Value>> cast_of(const std::filesystem::path& voice);

// One look per voice that more than one speaker uses, at the first line of
// the second of them, ordered by time.
std::vector<Look> shared_voices(const std::vector<srt::Cue>& cues, const std::map<std::string, json::Value>& cast);

// The cues of the rendered span (from `from_ms`, `length_ms` long; no length:
// to the end), moved to its start and cut to its end, numbered from 1,
// without speakers, as SubRip text.
std::string viewer_subs(const std::vector<srt::Cue>& cues, std::uint64_t from_ms,
                        std::optional<std::uint64_t> length_ms);

}  // namespace varnelle::combine
