// The transcription job: the sound of one media file becomes a subtitle file
// with numbered speakers, in three resumable parts of the shared part loop.
//   1. extract: ffmpeg writes 16 kHz mono WAV into the work folder (and, when
//      asked, the add-on strips music and effects from it);
//   2. engine: the WAV goes to one speech engine, and its raw reply is saved
//      as reply.json, with what it answers (reply.key), before anything reads
//      it, so nothing is paid for twice; a reply whose write fails is held in
//      memory for a resume. A rebuilt job keeps its replies, each under what
//      it answers, and reuses the one that answers its request;
//   3. build: the saved reply becomes cues, the transcript files are written
//      and the film's manifest records them.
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
// of three parts (its work folder emptied of all but the engine's replies). A reply the engine heard as Khmer
// (refused by check_not_khmer) is carried into the new job when the start
// only names the spoken language, so it is neither sent nor paid for again.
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
  // What a reply in `work` answers: 24 hex digits of the SHA-256 of the
  // engine, the hints, the music removal and the input's hash as read.
  std::string reply_key(const std::filesystem::path& work) const;

  std::filesystem::path input_;
  Settings settings_;
};

// Converts a speech stem to the engine's WAV format at `destination`
// (through a temporary sibling). Not pausable; throws Error::failed("ffmpeg", …).
void to_speech_wav(const std::filesystem::path& speech, const std::filesystem::path& destination);

}  // namespace varnelle::transcribe
