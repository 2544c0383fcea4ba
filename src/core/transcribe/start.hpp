// Starting a transcription: the quote before it, and the rules a start
// checks before its job is built, in this order: the film has a media file,
// the engine, the offline add-on (for WhisperX or music removal), the
// engine's key, the cost gate, then the cue limits (clamped) and the
// language (one that names a file, and not km: that name is the Khmer
// subtitles'). A refused start creates, changes and starts nothing.
// Blocking file, keychain and process work; no shared state of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/cost.hpp"
#include "core/jobs/job.hpp"
#include "core/keys.hpp"
#include "core/library/manifest.hpp"
#include "core/settings.hpp"
#include "core/transcribe/job.hpp"

namespace varnelle::transcribe {

// What a start asks for.
struct StartTranscribe {
  std::filesystem::path dir;  // the film folder
  std::optional<std::string> language;
  std::optional<std::uint8_t> speakers;
  std::uint64_t max_chars = 0;
  double max_secs = 0;
  std::optional<std::string> engine;  // as EngineChoice::from_text reads it
  bool strip_music = false;
  std::optional<double> confirmed_usd;  // set once the user confirmed the cost
};

// An object, or an array of the eight values in key order.
void read_record(const json::Reader& r, StartTranscribe& out);

// The price of a run before it starts.
struct Quote {
  std::string file;  // the film's media file name
  double duration_s = 0;
  std::uint64_t upload_bytes = 0;  // the WAV that would be sent
  std::string engine;              // the engine's label
  std::optional<cost::Estimate> estimate;  // none for a free engine
};

void to_json(json::Ordered& j, const Quote& quote);

// Whether the film's recorded facts are still those of its media file
// `media`: its size is the one recorded, and it was not changed after the
// file's record was made. None recorded: false. A file that cannot be looked
// at leaves them standing (nothing of it can be sent).
bool facts_current(const manifest::Film& film, const std::filesystem::path& media);

// The length in seconds of the film's media file `media` as it stands: the
// recorded one while the facts are current, else ffprobe's reading now (not
// stored), so a paid run is never priced on a length that is not its file's.
// None when the length is unknown (0, or missing from a header, as in a file
// written as a stream). Throws the probe's error.
std::optional<double> duration_s(const manifest::Film& film, const std::filesystem::path& media);

// The price of `seconds` of sound sent to `engine`; none for the free
// engines (WhisperX, the test replay) and for a key without a price. An
// unknown length is priced at nothing and never under the no-ask limit.
std::optional<cost::Estimate> estimate(const varnelle::Settings& settings, const engines::EngineChoice& engine,
                                       std::optional<double> seconds);

// The size of the WAV that `seconds` of sound make (16 kHz mono, 16-bit).
std::uint64_t upload_bytes(std::optional<double> seconds);

// Why a run of `file` is asked for whatever its price: its length is unknown.
std::string unknown_length(const std::string& file);

// Prices a run of the engine `engine_text` names on the film in `dir`, on
// its length as duration_s() reads it (0 when unknown). Checks neither keys
// nor the add-on.
Quote quote(const varnelle::Settings& settings, const std::filesystem::path& dir,
            const std::optional<std::string>& engine_text);

// What a start that passed its rules builds: the media file and the job's settings.
struct Planned {
  std::filesystem::path media;
  Settings settings;
};

// The start rules in their order; throws the first refusal. Reads the film,
// the add-on's status and the keys; writes nothing.
Planned check_start(const varnelle::Settings& settings, keys::KeyStore& keys, const StartTranscribe& req);

// Checks the start rules with the app's settings and keys, then starts the
// job, or answers the running job of the same id as it is saved.
jobs::Job start(App& app, const StartTranscribe& req);

}  // namespace varnelle::transcribe
