// The voice draft: the user's voicing plan for one voice track (a voice,
// pitch and pace per speaker label, how far clips may be sped up, what
// happens to a clip still too long, per-cue fixes, the extra files to write).
// It is saved as ".work/voice/<track name>.draft.json" beside the track and
// travels, flattened, in every voice job's settings.
// Also here: the choice of the draft the screen shows, the filling of a cast
// with default voices, and the film's speakers file.
// JSON: records refuse a key given twice and ignore unknown keys; the maps
// `cast` and `fixes` keep the last of two equal keys; a record may also come
// as an array of its values in field order. Floats are written in their
// shortest form in a record (1.0, 1.15), as their exact 64-bit value inside
// a job's settings, and as null when not finite.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/transcribe/transcript.hpp"
#include "core/voice/choice.hpp"

namespace varnelle::translate {
class KhmerFile;
}

namespace varnelle::voice {

// What happens to a clip still too long after its speed-up: left too long
// and marked, let run on into the silence after its cue when that is long
// enough, or cut at the cue's end.
enum class Overrun { Flag, Gap, Cut };

struct CastEntry {
  std::string voice;  // an id of the engine's catalogue
  std::int8_t pitch_st = 0;
  float pace = 1.0f;
  bool operator==(const CastEntry&) const = default;
};

struct CueFix {
  std::optional<float> max_speed;  // replaces the draft's for this cue
  std::optional<Overrun> rule;     // replaces the draft's overrun for this cue
  std::uint32_t take = 0;          // part of the clip's key: a new take is spoken anew
  bool operator==(const CueFix&) const = default;
};

struct Draft {
  std::map<std::string, CastEntry> cast{};  // by speaker label, byte order (S1, S10, S2, all)
  float max_speed = 1.15f;
  Overrun overrun = Overrun::Flag;
  std::map<std::uint32_t, CueFix> fixes{};  // by cue number
  bool per_speaker = true;
  bool clips = false;
  bool operator==(const Draft&) const = default;
};

// A speakers file: label ("S1", …) to name and gender.
using Speakers = std::map<std::string, transcribe::Speaker>;

// The voicing work file `name` of `path`: "<path's name>.<name>.json" in
// ".work/voice" beside it ("out.wav" for a name that is missing or not UTF-8).
std::filesystem::path work(const std::filesystem::path& path, std::string_view name);

// The saved draft of the track; none when it is missing, unreadable or not a
// draft. A draft saved with lines typed on Voice counts once its Khmer file
// holds them (translate/khmer_file.hpp), and then whatever becomes of those
// lines. A draft an earlier release saved ahead of its Khmer file is settled
// the first time it is read: the plan it counts as then is written in this
// release's form, in the turn of the track's Khmer file, so that no later
// change of the lines brings back the plan it replaced. Never fails.
std::optional<Draft> load_draft(const std::filesystem::path& track);
// Writes the draft file (pretty), creating its folder, in the turn of the
// track's Khmer file (the track's path with the extension "srt"), after any
// change of that file left unsettled. Throws Error::io.
void save_draft(const std::filesystem::path& track, const Draft& draft);
// Makes the draft part of `file`'s change (KhmerFile::write_with), `file`
// being the track's Khmer file: the plan and the lines typed with it saved
// as one. Nothing is written yet.
void save_draft(translate::KhmerFile& file, const std::filesystem::path& track, const Draft& draft);

// The draft to show for a track: its saved draft, else the draft of the
// film's newest voice job (the search stops at the newest one, even when its
// settings do not read), else the default. Not completed. Never fails.
Draft draft(const std::filesystem::path& film_dir, const std::filesystem::path& track);

// Fits a cast to the labels present (in tags_of order), the speakers and the
// engine: entries of absent labels or of voices not in the engine's catalogue
// go, and each label without an entry gets the least-used voice of its
// speaker's gender (from the speakers file when it says exactly "male" or
// "female", else even speaker numbers are female), at a pitch that sets it
// apart from the others on that voice, and pace 1.0. Never fails.
void complete(std::map<std::string, CastEntry>& cast, std::span<const std::string> labels, const Speakers& speakers,
              const VoiceChoice& engine);

// The film's speakers for a Khmer subtitle file: the speakers file beside it,
// else the first readable "<first part of its name>.*.speakers.json" of its
// folder by name (film.km.srt finds film.en.speakers.json); empty when none.
// Never fails.
Speakers read_speakers(const std::filesystem::path& srt);

std::string_view overrun_name(Overrun overrun);

void to_json(json::Ordered& j, Overrun overrun);
void to_json(json::Ordered& j, const CastEntry& entry);
void to_json(json::Ordered& j, const CueFix& fix);
void to_json(json::Ordered& j, const Draft& draft);
void read_record(const json::Reader& r, Overrun& overrun);
void read_record(const json::Reader& r, CastEntry& entry);
void read_record(const json::Reader& r, CueFix& fix);
void read_record(const json::Reader& r, Draft& draft);

// The six fields as keys of an enclosing record (a voice job's settings):
// floats as their exact 64-bit value there. Reading takes each as optional.
void write_draft_fields(json::Value& j, const Draft& draft);
void read_draft_fields(const json::Reader& r, Draft& draft);

}  // namespace varnelle::voice
