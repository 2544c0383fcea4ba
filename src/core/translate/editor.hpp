// The translation editor's side of a film: where its source and Khmer
// subtitle files are, the document of a Khmer file (each line beside its
// source, with stale, removed, failed and edited marks, the proposals of a
// shorter run and the speaking rates), the live view of a running job, and
// the user's changes: edits, keeping the output for a changed source,
// dropping proposals, and the film's glossary. Also the size of a planned run.
// Every write replaces a whole file (temporary file, then rename), and the
// Khmer file and its state change as one (khmer_file.hpp), so a reader or a
// running job sees the old pair or the new one. Blocking file work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/jobs/job.hpp"
#include "core/library/manifest.hpp"
#include "core/media/srt.hpp"
#include "core/speech/say.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::translate {

struct State;

struct FilmPaths {
  std::optional<std::filesystem::path> source;  // "<stem>.en.srt" or "<stem>.zh.srt"
  std::filesystem::path out;                    // "<stem>.km.srt", whether it exists or not
};

// The source is the existing one of "<stem>.en.srt" and "<stem>.zh.srt" whose
// film.json record was made last (no record counts as 0; on a tie zh wins).
FilmPaths film_paths(const manifest::Film& film);

// "en" or "zh" from the end of the file name, in any case; none otherwise.
std::optional<std::string> source_language(const std::filesystem::path& path);

struct DocLine {
  srt::Cue cue;  // the Khmer cue, written inline
  std::optional<std::string> source;
  std::optional<std::string> failed;
  bool edited = false;
  bool stale = false;
};

struct Doc {
  std::vector<DocLine> lines;
  std::optional<std::filesystem::path> source;
  std::vector<std::uint32_t> stale;    // source cues changed since translation, in source order
  std::vector<std::uint32_t> removed;  // Khmer cues the source no longer has, in Khmer order
  std::map<std::uint32_t, std::string> proposals;
  say::SpeechRates rates;
};

struct Progress {
  Doc doc;
  std::vector<std::uint32_t> working;  // the cues of the first batch without a result
};

// Keys in the order the page reads them; a Progress is its document's keys
// followed by "working".
void to_json(json::Ordered& j, const DocLine& line);
void to_json(json::Ordered& j, const Doc& doc);
void to_json(json::Ordered& j, const Progress& progress);

// The document of the Khmer file `km_srt`, compared with the source its state
// recorded, else with `source`. Throws the Khmer file's i/o error, and the
// source's when it exists but cannot be read.
Doc open(const std::filesystem::path& km_srt, const std::optional<std::filesystem::path>& source);

// The live view of a translation job from its record and saved batch results;
// reads only. Throws where the job's parts cannot be rebuilt (no input,
// changed or unreadable source, damaged settings).
Progress progress(const jobs::Job& job);
// The same for the job `id` of the film folder `dir`; "That is not a job."
// for an id that is not one, and the job file's errors.
Progress progress(const std::filesystem::path& dir, const std::string& id);

struct Edit {
  std::uint32_t n = 0;
  std::string text;
  bool edited = false;  // true marks a hand edit (covering its failure); false unmarks it (restoring it)
};

// An object with all three keys, or an array of the three values.
void read_record(const json::Reader& r, Edit& edit);

// What a hand edit of cue `n` does to the state, whichever screen made it:
// marked, the line's failure is covered; unmarked, a covered failure is back.
void mark_edited(State& state, std::uint32_t n, bool edited);

// Writes the edits' texts (trimmed; of two edits of one number the later
// wins) into the Khmer file after a history copy, and their marks into the
// state, as one change (khmer_file.hpp). Nothing changes when the Khmer file
// cannot be read or written.
void save(const std::filesystem::path& km_srt, const std::vector<Edit>& edits);

// Accepts the Khmer file for the current source: the state's snapshot becomes
// the recorded source's cues (failed and edited marks stay), and the film
// record takes the inputs' current hashes when the folder has film.json.
void keep(const std::filesystem::path& km_srt);

// Removes the proposals of the last shorter run; none is no failure.
void clear_proposals(const std::filesystem::path& km_srt);

using Glossary = std::map<std::string, std::string>;  // term → Khmer

// The glossary file; empty when there is none. Error::io when it cannot be
// read, Error::json when it is not an object of strings.
Glossary read_glossary(const std::filesystem::path& file);
// Writes the entries whose term and Khmer are not blank, both trimmed; of two
// terms that trim alike, the one whose untrimmed term sorts last wins.
// Pretty, keys in byte order.
void save_glossary(const std::filesystem::path& file, const Glossary& glossary);

// What a run of `settings` on `source` would send: its cues, and their
// characters (the source's, plus the current Khmer for a rewrite).
struct Size {
  std::uint64_t cues = 0;
  std::uint64_t chars = 0;
};
Size size(const std::filesystem::path& source, const Settings& settings);

}  // namespace varnelle::translate
