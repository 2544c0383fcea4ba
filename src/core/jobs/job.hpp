// Job records: the saved state of one long task, one JSON file per job in the
// film folder's ".work/jobs" folder, with the job's intermediate files in
// ".work/<id>". A job id holds only ASCII letters, digits and "-", wherever it
// comes from, since it names a file and a folder.
// Thread-safe: no shared state; a Job value belongs to one thread at a time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/paid.hpp"
#include "core/tool.hpp"

namespace varnelle::jobs {

enum class JobState { Queued, Running, Paused, Done, Failed };

struct LogLine {
  std::uint64_t at = 0;  // unix seconds
  std::string text;
};

// Says of a file of a job's work folder, named relative to that folder,
// whether it is a paid answer or a posting marker of its kind: a service's
// reply, or the mark of something a site now holds. Such files survive a
// rebuild of the job for a changed request; each kind reuses those that still
// answer what the new request asks, keyed by what they answer.
using Kept = std::function<bool(const std::filesystem::path& name)>;

struct Job {
  std::string id;
  Tool tool = Tool::Imported;
  // The film folder. A loaded record takes it from where its file lies, never
  // from what the file says.
  std::filesystem::path dir;
  std::vector<std::filesystem::path> inputs;
  std::optional<std::filesystem::path> output;
  json::Value settings;  // the kind's own settings, objects keyed in byte order
  JobState state = JobState::Queued;
  std::uint32_t parts_done = 0;
  std::uint32_t parts_total = 0;
  std::string note;
  float part_fraction = 0;  // 0 to 1
  std::uint32_t problems = 0;
  std::optional<std::string> error;
  std::vector<LogLine> log_lines;  // written as "log"; oldest first, at most kMaxLog after a line is added
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  static constexpr std::size_t kMaxLog = 200;

  // ".work/jobs/<id>.json" of `dir`. Throws Error::message for an id that is
  // not a job id.
  static std::filesystem::path path(const std::filesystem::path& dir, std::string_view id);
  // ".work/<id>" of the record's own folder.
  std::filesystem::path work_dir() const;
  // The work folder, made with its parents when missing; what a part does
  // first. Throws Error::io.
  std::filesystem::path make_work_dir() const;
  // Where the job keeps the answers services billed it for (paid.hpp):
  // ".work/paid/<id>" of the record's own folder, which no rebuild of the
  // job empties, seen as this run uses it: what the run keeps or is given
  // there is noted in its work folder, so that running the very same
  // request again forgets those answers and no others. (So a posting
  // marker, which no run makes worthless, is not kept through it.) Throws
  // Error::message for an id that is not a job id.
  paid::Shelf shelf() const;
  // The shelves of the film folder `dir` named like a job, by that name:
  // every job's, whether its record stands or not (and those a few kinds
  // keep there under names of their own), as looks only: what is given
  // back from them is noted by nobody (paid::Shelf::find_on notes it for
  // the run that asks).
  static std::vector<std::pair<std::string, paid::Shelf>> shelves(const std::filesystem::path& dir);

  // Reads a job file. Error::io when it cannot be read, Error::json when it is
  // not a job record or its id is not a job id; `dir` becomes the folder that
  // holds the file's ".work" folder.
  static Job load(const std::filesystem::path& file);
  // The record in `bytes`, the text of a job file of the film folder `dir`.
  // Throws Error::json as load() does.
  static Job read(std::string bytes, std::filesystem::path dir);
  // Writes the pretty form to the job file, creating its folders.
  void save() const;
  // Adds a line stamped now, moves `updated_at` to it and keeps the newest 200.
  void log(std::string text);

  // The saved job of this request when it is unfinished and its settings and
  // inputs are unchanged (returned as read, nothing written); otherwise a new
  // queued record, saved after the job's work folder has been emptied of all
  // but what `kept` keeps: a changed request alone never proves a paid answer
  // or a posting marker worthless, and the job's shelf keeps every answer.
  // - In place of an unfinished run of another request, the new record's
  //   first log line says what it replaces (replaced_line), so the start
  //   never takes it over without a word.
  // - In place of a finished run of the very same request (run again), the
  //   answers that run used are forgotten: they are recorded in what it
  //   made, and running it again asks anew. Nothing else is, nor one that
  //   another unfinished run of the folder noted as used: its resume reads it.
  // Settings are compared as the file holds them. `begin` notes in the new
  // record's work folder what the run finds as it starts, before the record
  // is saved, so that a record never stands without its note. Start commands
  // reach it through jobs::start, which never lets it run for an id that is
  // running.
  static Job resume_or_new(const std::filesystem::path& dir, std::string_view id, Tool tool,
                           std::vector<std::filesystem::path> inputs, json::Value settings,
                           std::uint32_t parts_total, const Kept& kept = {},
                           const std::function<void(const Job&)>& begin = {});

  // What the saved record of `id` in `dir` is to a request of these inputs
  // and settings, as resume_or_new() will treat it: none (no readable
  // record), the record it resumes, a finished run of the same request that
  // it runs again, or the record of another request that it replaces.
  enum class Saved { None, Resumed, RunAgain, Replaced };
  static Saved saved_for(const std::filesystem::path& dir, std::string_view id,
                         const std::vector<std::filesystem::path>& inputs, const json::Value& settings);

  // Empties the work folder of all but what `kept` keeps (everything goes
  // when it is empty); links are removed, never followed. Throws Error::io.
  void clear_work(const Kept& kept) const;

  // The pretty job-file text (two-space indent) and the compact form the page gets.
  std::string pretty() const;
  std::string compact() const;
};

// The record as the job file and the page have it, fields in file order.
// Throws Error::json for a path that is not UTF-8.
void to_json(json::Ordered& j, const Job& job);

// True when `id` is a job id: one or more ASCII letters, digits or "-".
bool is_job_id(std::string_view id);

// The log line of a new record that takes the place of `saved`, an
// unfinished run made with other settings or inputs: which run it was and
// what differed, and that what it paid for is kept.
std::string replaced_line(const Job& saved, const json::Value& settings,
                          const std::vector<std::filesystem::path>& inputs);

// The readable records of a film folder, newest `updated_at` first (ties keep
// the folder listing's order). Never fails.
std::vector<Job> list(const std::filesystem::path& dir);

// The start-up step for one film, for every record whose job is not held
// (hold.hpp: another studio on the library runs it):
// - an unfinished one (queued, running, paused or failed) whose shelf notes
//   a paid answer as asked that is not there (paid::Shelf::lost) becomes
//   failed, its error and a log line naming what was lost when the app
//   closed; then the notes are forgotten. A sweep cut off before its last
//   note finds the loss told already, and only forgets the rest. A job that
//   failed on a service's own refusal (engines/refusals.hpp) lost nothing:
//   its notes are forgotten and its words kept;
// - else a queued or running one becomes paused, with a note and a log line
//   saying the app closed.
// Never fails.
void mark_interrupted(const std::filesystem::path& dir);

std::string_view state_name(JobState state);

}  // namespace varnelle::jobs
