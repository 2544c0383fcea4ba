// The transcription job: the sound of one media file becomes a subtitle file
// with numbered speakers, in three resumable parts of the shared part loop.
//   1. extract: ffmpeg writes 16 kHz mono WAV into the work folder (and, when
//      asked, the add-on strips music and effects from it);
//   2. engine: the WAV goes to one speech engine, and its raw reply is kept
//      on the job's shelf (jobs::Job::shelf) under the key of the request it
//      answers before anything reads it, as are the answers the engine is
//      billed for on the way; no rebuild of the job empties the shelf, so a
//      resumed or rebuilt job that asks the same never pays twice;
//   3. build: the kept reply becomes cues, the transcript files are written
//      and the film's manifest records them; run again after a crash cut it
//      off, it keeps a transcript the user saved meanwhile.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/engines/speech/engine.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/run.hpp"
#include "core/library/manifest.hpp"
#include "core/transcribe/cues.hpp"

namespace varnelle::transcribe {

// Where the subtitle file goes: a full path, or a stem to which
// ".<language>.srt" is added.
struct Out {
  enum class Kind { File, Stem };
  Kind kind = Kind::Stem;
  std::filesystem::path path;
  bool operator==(const Out&) const = default;
};

// What a transcription was started with; stored as the job's settings.
struct Settings {
  engines::EngineChoice engine;
  std::optional<std::string> language;  // none: the engine detects it
  std::optional<std::uint8_t> speakers;
  bool strip_music = false;
  cues::CueRules rules;
  Out out;
  bool operator==(const Settings&) const = default;
};

void to_json(json::Value& j, const Out& out);
void read_record(const json::Reader& r, Out& out);
void to_json(json::Value& j, const Settings& settings);
// An object, or an array of the six values in field order.
void read_record(const json::Reader& r, Settings& settings);

// "transcribe-" and 12 hex digits of the SHA-256 of the input path and the
// output choice. The language is not part of it.
std::string job_id(const std::filesystem::path& media, const Out& out);

// The saved unfinished job of the same id, settings and input, or a new one
// of three parts (its work folder emptied; its shelf kept). One in place of
// another request's unfinished run says so in its log. A finished job run
// again with the same settings asks the engine anew for what it used.
jobs::Job job(const std::filesystem::path& media, const Settings& settings);

// Throws a message when `language` cannot name a file: a "/", "..", or a
// control character in it.
void check_language(std::string_view language);

// Throws a message when a transcript in `language`, named after the stem of
// `out`, would take the name of the film's Khmer subtitles "<stem>.km.srt":
// the language is km, in any case. `heard`: the engine detected it.
void check_not_khmer(std::string_view language, const Out& out, bool heard);

// The three parts of one transcription job.
class Parts final : public jobs::Steps {
 public:
  // Throws "The job has no input file." or the settings' JSON error.
  explicit Parts(const jobs::Job& job);
  // The extraction, when the input changed since it was read and no reply
  // is held; with a reply held, a refusal that names the changed file.
  std::optional<jobs::Stale> stale(const jobs::Job& job) override;
  void part(std::uint32_t index, jobs::Ctx& ctx) override;
  // Where the kept reply that answers `job` lies on its shelf: its own; or,
  // when the job names the spoken language, the reply kept for the same run
  // without one that the engine heard as Khmer, read where it lies. None
  // while neither is kept.
  std::optional<std::filesystem::path> kept_reply(const jobs::Job& job) const;

  const Settings& settings() const { return settings_; }

 private:
  void extract(jobs::Ctx& ctx, const std::filesystem::path& work);
  void transcribe(jobs::Ctx& ctx, const std::filesystem::path& work);
  void build(jobs::Ctx& ctx, const std::filesystem::path& work);
  // The film folder the transcript is recorded in (the output's, when it
  // holds film.json) and the input's name there; none without film.json.
  std::optional<std::filesystem::path> film_folder() const;
  std::vector<std::string> recorded_inputs() const;
  // The input named as its kept hash names it: by its name in the output's
  // folder, else by its whole path; and its hash now.
  std::string input_name() const;
  manifest::Hashes hash_input() const;
  // What the sound sent is made from, as the extraction read it: the input's
  // hash and the music removal. It keys every answer billed for that sound.
  json::Value sound(const std::filesystem::path& work) const;
  // The name of the engine's reply on the shelf for this request with
  // `language`: "reply-<key of the engine, the hints and the sound>.json".
  // The cue rules and the file names are no part of it: the engine never
  // sees them.
  std::string reply_name(const std::filesystem::path& work, const std::optional<std::string>& language) const;
  // Takes a reply an earlier version of the studio kept in the work folder
  // for this request onto the shelf under `name`; false when there is none.
  bool adopt_earlier(const paid::Shelf& shelf, const std::filesystem::path& work, const std::string& name) const;
  // The name of the kept reply that answers this job (kept_reply()).
  std::optional<std::string> kept_reply_name(const paid::Shelf& shelf, const std::filesystem::path& work) const;

  std::filesystem::path input_;
  Settings settings_;
};

// Converts a speech stem to the engine's WAV format at `destination`
// (through a temporary sibling). Not pausable; throws Error::failed("ffmpeg", …).
void to_speech_wav(const std::filesystem::path& speech, const std::filesystem::path& destination);

}  // namespace varnelle::transcribe
