// A transcript on disk: three files that belong together.
// - the SRT file P with the cues and their speaker tags;
// - the speakers file beside it ("film.en.srt" → "film.en.speakers.json"),
//   pretty JSON from label ("S1", "S2", ...) to name and gender;
// - the review file ".work/review/<P's name>.json", compact JSON with each
//   cue's flags, confidence and tick.
// open() needs only the SRT: missing or damaged side files read as empty.
// save() keeps a history copy of the old SRT (the side files are replaced)
// and writes the three as one change: a note of all three first
// (".work/review/<P's name>.saving~"), then each file atomically, then
// the note goes. A save cut off between its files (a crash) is finished
// from the note by open() and by the start-up sweep, so no reader is left
// with half of one.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/media/srt.hpp"
#include "core/transcribe/cues.hpp"

namespace varnelle::transcribe {

struct Speaker {
  std::string name;
  std::optional<std::string> gender;  // free text; voicing's guess stores "male" or "female"
  bool operator==(const Speaker&) const = default;
};

// One cue with its review state.
struct Line {
  srt::Cue cue;
  std::vector<cues::Flag> flags;
  std::optional<float> confidence;
  bool checked = false;
  bool operator==(const Line&) const = default;
};

// The editor's view of one transcript.
struct Transcript {
  std::vector<Line> lines;
  std::map<std::string, Speaker> speakers;  // by label, in byte order (S10 before S2)
  std::vector<cues::Flag> rules;            // the flags the transcript was examined for
  std::optional<std::filesystem::path> audio;  // the extracted sound, for playback
  bool operator==(const Transcript&) const = default;
};

// The review file's content.
struct ReviewFile {
  std::vector<cues::Flag> rules;
  std::optional<std::filesystem::path> audio;
  std::vector<cues::Review> cues;
};

std::filesystem::path speakers_path(const std::filesystem::path& srt);
std::filesystem::path review_path(const std::filesystem::path& srt);

// Finishes a save cut off between its files first (when that fails, the
// files are read as they stand). Error::io only when the SRT cannot be read.
Transcript open(const std::filesystem::path& srt);
// Writes the note, the SRT (after its history copy), the speakers file and
// the review file, then drops the note. A failure before the note is
// written changes nothing; after it, the files the save did not reach are
// written from the note at the next open or start.
void save(const std::filesystem::path& srt, const Transcript& transcript);
// Finishes a save of `srt` that was cut off between its files; nothing when
// none was. Throws Error::io when a file cannot be written.
void finish_save(const std::filesystem::path& srt);
// The same for every transcript of the film folder `dir`. Never fails: a
// save that cannot be finished now is finished at its next open.
void finish_saves(const std::filesystem::path& dir);

// The SHA-256 of the transcript's three files as they stand (a missing one
// counts as empty), and of the three that save() writes for `transcript`:
// the two are equal when the files hold that transcript.
std::string digest(const std::filesystem::path& srt);
std::string digest(const Transcript& transcript);

void to_json(json::Ordered& j, const Speaker& speaker);
void read_record(const json::Reader& r, Speaker& speaker);
void to_json(json::Ordered& j, const Line& line);
void read_record(const json::Reader& r, Line& line);
void to_json(json::Ordered& j, const Transcript& transcript);
void read_record(const json::Reader& r, Transcript& transcript);
void to_json(json::Ordered& j, const ReviewFile& review);
void read_record(const json::Reader& r, ReviewFile& review);

}  // namespace varnelle::transcribe
