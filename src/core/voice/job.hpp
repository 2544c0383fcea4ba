// A voicing run as a job: the draft turned into the voice job's settings,
// the job built or resumed under its one id per voice track, and the price
// of what is left to voice. Also the two edits the Voice screen makes to
// what the track is made from: keeping a track whose cues changed, and
// writing edited texts back into the Khmer subtitle file.
// Thread-safe: no shared state; every call runs on the caller's thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/cost.hpp"
#include "core/jobs/job.hpp"
#include "core/settings.hpp"
#include "core/voice/choice.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/view.hpp"

namespace varnelle::voice {

// The voice job's settings: the draft (its cast completed for the cues),
// then the engine, the track to write, the film's length as the caller gave
// it and the SHA-256 of the subtitle file, so an edited file makes a new job.
struct Settings {
  Draft draft;
  VoiceChoice engine;
  std::filesystem::path out;
  std::optional<std::uint64_t> duration_ms;
  std::string srt_hash;
  bool operator==(const Settings&) const = default;
};

// As a job holds them: the draft's six keys flattened beside the others,
// objects in byte order, floats as their exact 64-bit value (1.15 as
// 1.149999976158142), duration_ms null when absent. Reading needs engine,
// out and srt_hash; the draft's keys take their defaults. Throws Error::json
// (writing: for a path that is not UTF-8).
void to_json(json::Value& j, const Settings& settings);
void read_record(const json::Reader& r, Settings& settings);

// The price of voicing what is left.
struct Quote {
  std::uint32_t cues = 0;   // cues still to voice (waiting or failed)
  std::uint64_t chars = 0;  // what the engine bills for them
  std::string engine;       // the engine's label
  std::optional<cost::Estimate> estimate;
};
void to_json(json::Ordered& j, const Quote& quote);

// The settings of voicing `srt` with `draft` and `engine`. Throws Error::io
// when the subtitle file cannot be read or hashed.
Settings settings(const std::filesystem::path& srt, Draft draft, VoiceChoice engine,
                  std::optional<std::uint64_t> duration_ms);

// "voice-" and 12 hex digits of the SHA-256 of the track's path: one job
// per track, whatever its draft.
std::string job_id(const std::filesystem::path& track);

// The voice job of `srt`: id "voice-" and 12 hex digits of the SHA-256 of
// the track's path, in the track's folder, one part per cue and one to lay
// the track. Resumed when its saved record is unfinished with the same
// settings and input; otherwise a new job replaces it. Throws "<srt> has no
// cues to voice.", Error::io and Error::json.
jobs::Job job(const std::filesystem::path& srt, const Settings& settings);

// The cues of the view still waiting or failed, their characters, and an
// estimate when there is anything to voice and the engine has a price.
Quote quote(const View& view, const VoiceChoice& engine, const varnelle::Settings& app);

// Keeps the track of `srt` as it is although cues changed: the snapshot
// takes the current cues, and film.json (when the folder has one) takes the
// subtitle file's new hash for the track. Throws Error.
void keep(const std::filesystem::path& srt);

// Writes texts edited on the Voice screen (by cue number) into the subtitle
// file: each line trimmed, empty lines dropped. No history copy is made.
// The changed lines are hand edits in the translation state too, written
// with the file as one change (translate/khmer_file.hpp). Nothing is written
// when no text changes, and false is answered; otherwise `also` adds the
// change's other files (KhmerFile::write_with, such as the plan saved with
// the texts), then film.json (when the folder has one) records the file as
// the voice tool's, now, and the change is written last, so that until it
// is, every reader finds the film as it was. Numbers no cue has are ignored.
// Throws Error.
bool set_texts(const std::filesystem::path& srt, const std::map<std::uint32_t, std::string>& texts,
               const std::function<void(translate::KhmerFile& file)>& also = {});

}  // namespace varnelle::voice
