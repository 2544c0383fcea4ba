// What a translation run decides before any translator is asked: its
// settings (made once at the start and stored in the job record), the plan
// (which cues are sent, cut into batches of 30 to 50 at the widest pause),
// the request of one batch, and the job itself with its id and parts.
// Thread-safe: no shared state; Settings::make, read_srt and job read files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/engines/text/translator.hpp"
#include "core/jobs/job.hpp"
#include "core/media/srt.hpp"
#include "core/speech/say.hpp"

namespace varnelle::translate {

// The user's choices for a run.
struct Options {
  std::string from;  // the source language code, passed on unchanged
  translator::Register style = translator::Register::Spoken;  // "register"
  bool fit_length = false;   // give every line a unit budget
  bool whole_scene = false;  // send the three cues before the lines as context
  bool operator==(const Options&) const = default;
};

// The settings of one translation job, as its record holds them.
struct Settings {
  translator::TranslatorChoice engine;
  std::filesystem::path out;  // the Khmer subtitle file; its folder is the job's
  translator::Task task = translator::Task::Translate;
  std::optional<std::vector<std::uint32_t>> only;  // limit the run to these cue numbers
  Options options;
  std::map<std::string, std::string> glossary;  // term → Khmer, at the start
  say::SpeechRates rates;                       // measured beside the voice track of `out`
  std::map<std::string, std::string> speakers;  // "S1" → name, from the source's speakers file
  std::string input_hash;                       // SHA-256 of the source at the start
  // Shorter and closer only: SHA-256 of `out` at the start (none when it
  // could not be read). Their plan and requests are made from its lines, so
  // a changed file makes the job anew. Not written for translate.
  std::optional<std::string> km_hash;

  // The settings of translating `source` into `out`: speaker names from the
  // source's speakers file (none when it is missing or damaged), the rates
  // voicing measured for `out` (empty until it was voiced), the source's
  // hash, and for shorter and closer the hash of `out`. Fails with the
  // source's i/o error, and with check_numbers()'s refusal, so that nothing
  // is quoted, asked or started for a source whose cues share numbers.
  static Settings make(const std::filesystem::path& source, const std::filesystem::path& out,
                       translator::TranslatorChoice engine, translator::Task task,
                       std::optional<std::vector<std::uint32_t>> only, Options options,
                       std::map<std::string, std::string> glossary);

  bool operator==(const Settings&) const = default;
};

// Written as untyped values (objects in byte order of their keys), every key
// present, `only` null when unset, `km_hash` only for shorter and closer.
// Reading needs every key but `only` and `km_hash`, ignores unknown keys and
// refuses a key given twice.
void to_json(json::Value& j, const Options& options);
void read_record(const json::Reader& r, Options& options);
void to_json(json::Value& j, const Settings& settings);
void read_record(const json::Reader& r, Settings& settings);

// The cues of any subtitle file, read leniently; Error::io when it cannot be read.
std::vector<srt::Cue> read_srt(const std::filesystem::path& path);

// Refuses a source in which two cues carry one number (two files joined, for
// instance): plans, requests, replies and the Khmer file all address a cue
// by its number, so such cues would be sent and written as each other. The
// message names the numbers and asks for the file to be renumbered.
void check_numbers(const std::vector<srt::Cue>& cues, const std::filesystem::path& source);

// A Khmer subtitle file as cue number → text (a later cue of one number
// wins); empty when the file cannot be read. Never fails.
std::map<std::uint32_t, std::string> read_km(const std::filesystem::path& path);

// A Khmer subtitle file as a shorter or closer run reads it: its texts as
// read_km() gives them and the SHA-256 of the very bytes they came from; no
// hash and no texts when it cannot be read. Never fails.
struct Khmer {
  std::map<std::uint32_t, std::string> lines;
  std::optional<std::string> hash;
};
Khmer read_khmer(const std::filesystem::path& path);

using Batch = std::vector<std::uint32_t>;  // cue numbers in file order
using CueRefs = std::vector<const srt::Cue*>;

// The batches of a run: the source cues that are in `only` (when set), that
// hold some text and, for shorter and closer, whose Khmer in `out` is not
// empty, cut by batches().
std::vector<Batch> plan(const std::vector<srt::Cue>& cues, const Settings& settings);
// The same with the Khmer texts of `out` already read.
std::vector<Batch> plan(const std::vector<srt::Cue>& cues, const Settings& settings,
                        const std::map<std::uint32_t, std::string>& km);

// Cuts cues into batches of 30 to 50 (the last one 1 to 50): while 51 or
// more remain, the cut falls before the cue with the widest gap among the
// 31st to 51st remaining ones, the later one on a tie; overlaps count 0.
std::vector<Batch> batches(const CueRefs& cues);

// The request of `lines` for `task` (passed apart from the settings, since
// alternatives ask for shorter and closer under a run of another task):
// their Khmer from `km` for shorter and closer, unit budgets with fit_length
// (always for shorter), `context` only with whole_scene, and the glossary
// entries and speaker names that the lines and context concern.
translator::Request request(const Settings& settings, translator::Task task, const CueRefs& lines,
                            const CueRefs& context, const std::map<std::uint32_t, std::string>& km);

// "translate-" and 12 hex digits of the SHA-256 of "<source>|<out>|<Task>":
// the id of a run of every cue, and of a full dub's translation.
std::string job_id(const std::filesystem::path& source, const std::filesystem::path& out, translator::Task task);

// The id of a run limited to the cues `only`: job_id() of the same source,
// output and task, "-", and 12 hex digits of the SHA-256 of the cue numbers
// (ascending, each once, joined by ","). Each set of cues has a record of its
// own, so a run of some cues never takes over the record of a whole-file run
// or of a run of other cues that stands paused or failed; and every run that
// writes the same file has an id that begins with that file's job_id().
std::string some_cues_id(const std::filesystem::path& source, const std::filesystem::path& out,
                         translator::Task task, const std::vector<std::uint32_t>& only);
// The one id that every run of some cues of a source, output and task had
// in earlier versions ("<source>|<out>|<Task>|only" hashed as job_id()
// hashes); a record saved under it is still resumed by a start of its request.
std::string shared_some_cues_id(const std::filesystem::path& source, const std::filesystem::path& out,
                                translator::Task task);
// The id a start gives a run of `settings`: some_cues_id() when it is limited
// to some cues, else job_id().
std::string run_id(const std::filesystem::path& source, const Settings& settings);

// The saved unfinished job `id` (job_id() unless given) of the same settings
// and source, or a new one in the folder of `out` with one part per batch and
// a final one, its work folder emptied; a new translate run notes the Khmer
// lines it finds before its record is saved. The replies on its shelf stay,
// but for those a finished run of the very same settings used: they are in
// the file it wrote, and running it again asks anew. Throws the source's i/o
// error, the record's, and the shelf's when a reply cannot be forgotten.
jobs::Job job(const std::filesystem::path& source, const Settings& settings);
jobs::Job job(const std::filesystem::path& source, const Settings& settings, const std::string& id);

// The path's folder; the empty path when it has none.
std::filesystem::path dir_of(const std::filesystem::path& path);
// The path's file name as text; empty when it has none or it is not UTF-8.
std::string name_of(const std::filesystem::path& path);

}  // namespace varnelle::translate
