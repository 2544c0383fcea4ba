/*
 * Turns a source subtitle file and the user's choices into a translation job. Settings::make takes
 * a snapshot of what the run depends on, and to_json and read_record carry it through the job
 * record. plan() picks the cues worth sending and batches() cuts them into groups of cue numbers;
 * job() needs only their count, to fix how many parts the record has. request() later builds the
 * question for one batch from the same settings. Cue numbers tie all of this together, so
 * check_numbers() refuses a source that repeats one before any settings exist.
 */
#include "core/translate/plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "core/library/hashes.hpp"
#include "core/tool.hpp"
#include "core/transcribe/transcript.hpp"
#include "core/translate/job.hpp"
#include "core/translate/replies.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;

namespace {

constexpr std::size_t kLeast = 30;
constexpr std::size_t kMost = 50;

// The speaker names of the source's speakers file; none when it is missing
// or is not a map of speakers.
std::map<std::string, std::string> speaker_names(const fs::path& source) {
  // The file is parsed whole before the loop copies a name, so one that fails to parse gives no
  // names rather than some of them.
  std::map<std::string, std::string> names;
  try {
    const auto speakers =
        json::read<std::map<std::string, transcribe::Speaker>>(read_bytes(transcribe::speakers_path(source)));
    for (const auto& [label, speaker] : speakers) names.emplace(label, speaker.name);
  } catch (const Error&) {
    // A transcript without speakers file, or one the user broke: no names.
  }
  return names;
}

translator::Line line_of(const srt::Cue& cue) {
  translator::Line line;
  line.n = cue.n;
  // The label must have the form of the keys of Settings::speakers ("S1"), since request() looks
  // names up by it.
  if (cue.speaker) line.speaker = fmt::format("S{}", *cue.speaker);
  line.text = cue.text;
  return line;
}

// Needs k of at least 1, as it reads the cue before; batches() starts at 30.
std::uint64_t gap_before(const CueRefs& cues, std::size_t k) {
  return say::cue_ms(cues[k - 1]->end_ms, cues[k]->start_ms);
}

std::map<std::uint32_t, std::string> texts_of(std::vector<srt::Cue> cues) {
  std::map<std::uint32_t, std::string> km;
  for (srt::Cue& cue : cues) km.insert_or_assign(cue.n, std::move(cue.text));
  return km;
}

// A glossary term's key: the part before its first " (", trimmed, lowered.
std::string glossary_key(std::string_view term) {
  // "Angkor (temple)" gives "angkor". A term that starts with " (" gives an empty key, which
  // request() takes as concerning every batch.
  if (const auto cut = term.find(" ("); cut != std::string_view::npos) term = term.substr(0, cut);
  return unicode::lower(utf8::trim(term));
}

// "translate-" and 12 hex digits of the SHA-256 of "<source>|<out>|<Task>" and `tail`.
std::string id_of(const fs::path& source, const fs::path& out, Task task, std::string_view tail) {
  // A start finds its saved record by this id, so a change to the hashed text would leave existing
  // records unfound. The tail is appended bare and brings its own "|".
  const std::string text = fmt::format("{}|{}|{}{}", utf8::lossy(source.native()), utf8::lossy(out.native()),
                                       translator::debug_name(task), tail);
  return "translate-" + digest::sha256_hex(text).substr(0, 12);
}

}  // namespace

Settings Settings::make(const fs::path& source, const fs::path& out, translator::TranslatorChoice engine, Task task,
                        std::optional<std::vector<std::uint32_t>> only, Options options,
                        std::map<std::string, std::string> glossary) {
  Settings s;
  s.engine = std::move(engine);
  s.out = out;
  s.task = task;
  s.only = std::move(only);
  s.options = std::move(options);
  s.glossary = std::move(glossary);
  s.rates = say::SpeechRates::load(out);
  s.speakers = speaker_names(source);
  // One read: the numbers checked are those of the bytes hashed.
  manifest::Read read = manifest::read_hashed(source);
  // Takes only the bytes out of the read; the hash stays in it for the next line. The check throws
  // before any settings are returned.
  check_numbers(srt::from_bytes(std::move(read.bytes)), source);
  s.input_hash = std::move(read.hash);
  if (task != Task::Translate) s.km_hash = read_khmer(out).hash;
  return s;
}

// The style is stored under "register", which as a C++ keyword cannot be the member's name.
void to_json(json::Value& j, const Options& o) {
  j = json::Value::object();
  j["from"] = o.from;
  translator::to_json(j["register"], o.style);
  j["fit_length"] = o.fit_length;
  j["whole_scene"] = o.whole_scene;
}

void read_record(const json::Reader& r, Options& o) {
  r.expect_object("struct Options");
  o.from = r.get<std::string>("from");
  o.style = r.get<translator::Register>("register");
  o.fit_length = r.get<bool>("fit_length");
  o.whole_scene = r.get<bool>("whole_scene");
}

// job() hands this value over as the settings that a saved job is compared by, so a key added or
// renamed here also affects which saved jobs count as the same run.
void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  translator::to_json(j["engine"], s.engine);
  j["out"] = json::path_text(s.out);
  translator::to_json(j["task"], s.task);
  j["only"] = json::or_null<json::Value>(s.only);
  to_json(j["options"], s.options);
  j["glossary"] = s.glossary;
  say::to_json(j["rates"], s.rates);
  j["speakers"] = s.speakers;
  j["input_hash"] = s.input_hash;
  if (s.task != Task::Translate) j["km_hash"] = json::or_null<json::Value>(s.km_hash);
}

void read_record(const json::Reader& r, Settings& s) {
  r.expect_object("struct Settings");
  s.engine = r.get<translator::TranslatorChoice>("engine");
  s.out = r.get<fs::path>("out");
  s.task = r.get<Task>("task");
  s.only = r.get_optional<std::vector<std::uint32_t>>("only");
  s.options = r.get<Options>("options");
  s.glossary = r.get<std::map<std::string, std::string>>("glossary");
  s.rates = r.get<say::SpeechRates>("rates");
  s.speakers = r.get<std::map<std::string, std::string>>("speakers");
  s.input_hash = r.get<std::string>("input_hash");
  // Depends on the task read above, so the task has to be read first.
  if (s.task != Task::Translate) s.km_hash = r.get_optional<std::string>("km_hash");
}

std::vector<srt::Cue> read_srt(const fs::path& path) { return srt::read_file(path); }

void check_numbers(const std::vector<srt::Cue>& cues, const fs::path& source) {
  // A number goes into the second set from its second use on, so three cues numbered 7 are still
  // named once.
  std::set<std::uint32_t> seen, repeated;
  for (const srt::Cue& cue : cues)
    if (!seen.insert(cue.n).second) repeated.insert(cue.n);
  if (repeated.empty()) return;

  // Runs of numbers as "1–10": a joined file repeats a whole stretch.
  constexpr std::size_t kRunsShown = 5;
  std::vector<std::string> runs;
  // The inner loop moves the iterator past each run, so the outer one has no step of its own. Cues
  // 1, 2, 3, 1, 2, 3, 7, 7 repeat {1, 2, 3, 7}, which is shown as "1–3, 7".
  for (auto it = repeated.begin(); it != repeated.end();) {
    const std::uint32_t first = *it;
    std::uint32_t last = first;
    while (++it != repeated.end() && *it == last + 1) ++last;
    runs.push_back(first == last ? fmt::format("{}", first) : fmt::format("{}\u2013{}", first, last));
  }
  const bool more = runs.size() > kRunsShown;
  if (more) runs.resize(kRunsShown);
  throw Error::message(fmt::format(
      "{} has more than one cue numbered {}{}, so its lines cannot be told apart. Renumber its cues 1, 2, 3, \u2026 "
      "in a subtitle editor, then start again.",
      utf8::lossy(source.filename().native()), fmt::join(runs, ", "), more ? ", \u2026" : ""));
}

std::map<std::uint32_t, std::string> read_km(const fs::path& path) {
  try {
    return texts_of(read_srt(path));
  } catch (const Error&) {
    return {};  // no Khmer yet: nothing is known
  }
}

Khmer read_khmer(const fs::path& path) {
  manifest::Read read;
  try {
    read = manifest::read_hashed(path);
  } catch (const Error&) {
    return {};  // no Khmer yet: nothing is known
  }
  return Khmer{texts_of(srt::from_bytes(std::move(read.bytes))), std::move(read.hash)};
}

std::vector<Batch> plan(const std::vector<srt::Cue>& cues, const Settings& settings) {
  if (settings.task == Task::Translate) return plan(cues, settings, {});  // its Khmer file is not read
  return plan(cues, settings, read_km(settings.out));
}

std::vector<Batch> plan(const std::vector<srt::Cue>& cues, const Settings& settings,
                        const std::map<std::uint32_t, std::string>& km) {
  const bool rewrite = settings.task != Task::Translate;
  std::unordered_set<std::uint32_t> only;
  if (settings.only) only.insert(settings.only->begin(), settings.only->end());

  CueRefs kept;
  kept.reserve(cues.size());
  for (const srt::Cue& cue : cues) {
    // A list that is set but empty keeps no cue, while an unset one keeps them all. A listed
    // number that the source lacks has no effect.
    if (settings.only && !only.count(cue.n)) continue;
    if (utf8::trim(cue.text).empty()) continue;
    if (rewrite) {
      // A rewrite starts from existing Khmer, so a cue without any has nothing to be made shorter
      // or closer.
      const auto it = km.find(cue.n);
      if (it == km.end() || it->second.empty()) continue;
    }
    // Points into the caller's cues; batches() copies the numbers out, so no pointer outlives this
    // call.
    kept.push_back(&cue);
  }
  return batches(kept);
}

std::vector<Batch> batches(const CueRefs& cues) {
  std::vector<Batch> out;
  const std::size_t count = cues.size();
  std::size_t a = 0;
  while (a < count) {
    std::size_t end = count;
    // With at least 51 cues left, index a + 50 is still inside the list, and the cut leaves at
    // least one cue for the next batch.
    if (count - a > kMost) {
      std::uint64_t widest = 0;
      end = a + kLeast;
      for (std::size_t k = a + kLeast; k <= a + kMost; ++k) {
        const std::uint64_t gap = gap_before(cues, k);
        // "Not smaller" rather than "larger" makes the later cue win a tie. 120 evenly spaced cues
        // are thus cut at 50 and 100, giving batches of 50, 50 and 20.
        if (gap >= widest) {
          widest = gap;
          end = k;
        }
      }
    }
    // The cue at `end` opens the next batch: a widest pause before index 37 gives a first batch of
    // 37 cues, 0 to 36.
    Batch batch;
    batch.reserve(end - a);
    for (std::size_t i = a; i < end; ++i) batch.push_back(cues[i]->n);
    out.push_back(std::move(batch));
    a = end;
  }
  return out;
}

translator::Request request(const Settings& settings, Task task, const CueRefs& lines, const CueRefs& context,
                            const std::map<std::uint32_t, std::string>& km) {
  translator::Request r;
  r.task = task;
  r.from = settings.options.from;
  r.style = settings.options.style;
  // A shorter line is always fitted to its cue, so "fit to length" asks
  // nothing more of it: left out, the same question keeps one key.
  r.fit_length = settings.options.fit_length && task != Task::Shorter;
  // Kept apart from r.fit_length, which is off for a shorter request although its lines still
  // carry budgets.
  const bool budget = settings.options.fit_length || task == Task::Shorter;

  r.lines.reserve(lines.size());
  for (const srt::Cue* cue : lines) {
    translator::Line line = line_of(*cue);
    if (task != Task::Translate)
      if (const auto it = km.find(cue->n); it != km.end()) line.km = it->second;
    // The budget comes from the speaker's rate and the time the cue is on screen.
    if (budget) line.max_units = settings.rates.budget(cue->speaker, say::cue_ms(cue->start_ms, cue->end_ms));
    r.lines.push_back(std::move(line));
  }
  if (settings.options.whole_scene) {
    r.context.reserve(context.size());
    for (const srt::Cue* cue : context) {
      translator::Line line = line_of(*cue);
      // Context lines carry their Khmer for every task, translate included, wherever `km` has it.
      // They get no budget.
      if (const auto it = km.find(cue->n); it != km.end()) line.km = it->second;
      r.context.push_back(std::move(line));
    }
  }

  // All source text of the request, lowered like the glossary keys. The line break between texts
  // stops a key such as "sunday" from matching a line ending in "sun" followed by one starting
  // with "day".
  std::string text;
  for (const auto* group : {&r.lines, &r.context}) {
    for (const translator::Line& line : *group) {
      if (!text.empty()) text += '\n';
      text += unicode::lower(line.text);
    }
  }
  for (const auto& [term, khmer] : settings.glossary) {
    // A plain substring search, so "king" is also found in "kings". The entry is sent with its
    // full term, not the shortened key.
    const std::string key = glossary_key(term);
    if (key.empty() || text.find(key) != std::string::npos) r.glossary.emplace(term, khmer);
  }

  for (const auto* group : {&r.lines, &r.context}) {
    for (const translator::Line& line : *group) {
      if (!line.speaker) continue;
      // A label without a known name is left out; its lines still carry the label.
      if (const auto it = settings.speakers.find(*line.speaker); it != settings.speakers.end())
        r.speakers.insert(*it);
    }
  }
  return r;
}

std::string job_id(const fs::path& source, const fs::path& out, Task task) { return id_of(source, out, task, ""); }

std::string some_cues_id(const fs::path& source, const fs::path& out, Task task,
                         const std::vector<std::uint32_t>& only) {
  // The set sorts and drops repeats, so {5, 3, 3} and {3, 5} both hash "3,5" and share one record.
  const std::set<std::uint32_t> cues(only.begin(), only.end());
  return fmt::format("{}-{}", job_id(source, out, task),
                     digest::sha256_hex(fmt::format("{}", fmt::join(cues, ","))).substr(0, 12));
}

std::string shared_some_cues_id(const fs::path& source, const fs::path& out, Task task) {
  return id_of(source, out, task, "|only");
}

std::string run_id(const fs::path& source, const Settings& settings) {
  return settings.only ? some_cues_id(source, settings.out, settings.task, *settings.only)
                       : job_id(source, settings.out, settings.task);
}

jobs::Job job(const fs::path& source, const Settings& settings) {
  // Uses the whole-file id even when `only` is set; a caller that wants the id of a limited run
  // passes run_id() to the overload below.
  return job(source, settings, job_id(source, settings.out, settings.task));
}

jobs::Job job(const fs::path& source, const Settings& settings, const std::string& id) {
  const std::vector<srt::Cue> cues = read_srt(source);
  // For shorter and closer this reads the Khmer file as it is now.
  const std::size_t batches = plan(cues, settings).size();
  json::Value value;
  to_json(value, settings);
  // A finished run's replies are in the file it wrote: the same run again
  // asks anew for those it used. Every other reply is kept for the runs that follow.
  const bool again =
      jobs::Job::saved_for(dir_of(settings.out), id, {source}, value) == jobs::Job::Saved::RunAgain;
  // A new run notes the Khmer lines it finds with its record, so a line
  // edited before it first goes on is one its finish keeps.
  const auto begin = [&](const jobs::Job& made) {
    if (settings.task == Task::Translate) note_start_lines(made.work_dir(), settings.out);
  };
  // The extra part is the final one that merges the results: 120 evenly spaced cues make 3 batches
  // and 4 parts, and an empty plan still makes 1. The settings value is moved away here, so
  // saved_for has to be asked before.
  return jobs::Job::resume_or_new(dir_of(settings.out), id, Tool::Translate, {source}, std::move(value),
                                  static_cast<std::uint32_t>(batches + 1), again ? jobs::Kept{} : is_earlier_reply,
                                  begin);
}

fs::path dir_of(const fs::path& path) { return path.parent_path(); }

std::string name_of(const fs::path& path) {
  std::string name = path.filename().string();
  // A name that is not valid UTF-8 is dropped whole, not repaired as in the message of
  // check_numbers().
  return utf8::valid(name) ? name : std::string();
}

}  // namespace varnelle::translate
