/*
 * Joins source subtitles, Khmer subtitles and the saved translation state by cue number into one
 * document, and writes the user's changes back to disk. `open` builds that document from an
 * existing Khmer file; `progress` builds the same shape from a job's batch results, taking from
 * the Khmer file the cues the job does not send. No document is held between calls: `save` and
 * `keep` change the files through KhmerFile, and the next `open` reads them afresh. The glossary
 * and the size of a planned run are handled apart from these documents.
 */
#include "core/translate/editor.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/text/numbered.hpp"
#include "core/library/film_files.hpp"
#include "core/translate/job.hpp"
#include "core/translate/khmer_file.hpp"
#include "core/translate/result.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;

namespace {

// Takes the error-code form, so a path that cannot be examined counts as no file instead of
// throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than `end`.
bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The cue of each number; of two cues of one number the later wins.
std::unordered_map<std::uint32_t, const srt::Cue*> by_number(const std::vector<srt::Cue>& cues) {
  // The pointers lead into `cues`, so that vector must outlive the map and must not grow or move
  // while it is used.
  std::unordered_map<std::uint32_t, const srt::Cue*> out;
  for (const srt::Cue& cue : cues) out.insert_or_assign(cue.n, &cue);
  return out;
}

std::map<std::uint32_t, std::string> read_proposals(const fs::path& km_srt) {
  try {
    json::Document doc(read_bytes(proposals_file(km_srt)));
    return translator::read_numbered<std::string>(doc.reader());
  } catch (const Error&) {
    return {};  // none yet, or damaged: nothing to propose
  }
}

}  // namespace

// With en made at 7 and zh at 5, en is taken, `latest` becomes 7, and zh fails 5 >= 7. With
// neither recorded, both count as 0 and zh replaces en.
FilmPaths film_paths(const manifest::Film& film) {
  FilmPaths paths;
  std::uint64_t latest = 0;
  for (const char* language : {"en", "zh"}) {
    const std::string name = fmt::format("{}.{}.srt", film.manifest.stem, language);
    const fs::path candidate = film.path(name);
    if (!is_file(candidate)) continue;
    const auto record = film.manifest.files.find(name);
    const std::uint64_t made_at = record == film.manifest.files.end() ? 0 : record->second.made_at;
    if (!paths.source || made_at >= latest) {  // the later language wins a tie
      paths.source = candidate;
      latest = made_at;
    }
  }
  paths.out = film.path(film.manifest.stem + ".km.srt");
  return paths;
}

// "Film.EN.SRT" becomes "film.en.srt" and gives "en". Bytes outside A to Z pass through unchanged,
// so a title in another script does not disturb the test of the ending.
std::optional<std::string> source_language(const fs::path& path) {
  std::string name = utf8::lossy(path.filename().native());
  // Only ASCII endings are looked for, and no other character lower-cases to one.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (ends_with(name, ".en.srt")) return "en";
  if (ends_with(name, ".zh.srt")) return "zh";
  return std::nullopt;
}

void to_json(json::Ordered& j, const DocLine& line) {
  j = json::Ordered::object();
  srt::write_cue_fields(j, line.cue);
  j["source"] = json::or_null(line.source);
  j["failed"] = json::or_null(line.failed);
  j["edited"] = line.edited;
  j["stale"] = line.stale;
}

void to_json(json::Ordered& j, const Doc& doc) {
  j = json::Ordered::object();
  j["lines"] = json::Ordered::array();
  for (const DocLine& line : doc.lines) j["lines"].push_back(json::Ordered(line));
  j["source"] = json::path_or_null(doc.source);
  j["stale"] = doc.stale;
  j["removed"] = doc.removed;
  j["proposals"] = translator::numbered_json(doc.proposals);
  j["rates"] = json::Ordered(doc.rates);
  j["base_rate"] = say::kBaseRate;
  j["too_long"] = say::kTolerance;
}

void to_json(json::Ordered& j, const Progress& progress) {
  // This must come first: writing the document replaces `j` with a new object, and a "working" key
  // set earlier would be lost.
  to_json(j, progress.doc);
  j["working"] = progress.working;
}

Doc open(const fs::path& km_srt, const std::optional<fs::path>& source) {
  std::string bytes = read_bytes(km_srt);
  // The state and the cues both come from this one read, so they describe the same contents even
  // if the file is replaced meanwhile. The state takes the bytes before they are moved into the
  // parser.
  const State state = State::load(km_srt, bytes);
  const std::vector<srt::Cue> km = srt::from_bytes(std::move(bytes));

  Doc doc;
  doc.source = state.source_path(km_srt);
  if (!doc.source) doc.source = source;
  std::vector<srt::Cue> sources;
  // A source path with no file behind it leaves `sources` empty: the lines then open without
  // source text instead of failing.
  if (doc.source && is_file(*doc.source)) sources = read_srt(*doc.source);
  const auto source_of = by_number(sources);

  // Without a snapshot there is nothing to compare with, so nothing is stale.
  const bool compared = !state.snapshot.empty();
  std::unordered_set<std::uint32_t> stale;
  if (compared) {
    // A cue is stale when the snapshot lacks it or holds a different one. With a snapshot of cues
    // 1 and 2, and a source with 1 unchanged, 2 changed and 3 new, the list is 2, 3. A Khmer cue 4
    // would then be listed as removed.
    for (const srt::Cue& cue : sources) {
      const auto then = state.snapshot.find(cue.n);
      if (then != state.snapshot.end() && then->second == cue) continue;
      doc.stale.push_back(cue.n);
      stale.insert(cue.n);
    }
    // A source without any cue (emptied or damaged) lists nothing as removed.
    if (!sources.empty())
      for (const srt::Cue& cue : km)
        if (!source_of.count(cue.n)) doc.removed.push_back(cue.n);
  }

  doc.lines.reserve(km.size());
  for (const srt::Cue& cue : km) {
    // Marks are set only on cues the Khmer file has. A stale source cue without a Khmer line is
    // still in `doc.stale`, but no line shows it.
    DocLine line{cue, {}, {}, state.edited.count(cue.n) > 0, stale.count(cue.n) > 0};
    if (const auto it = source_of.find(cue.n); it != source_of.end()) line.source = it->second->text;
    if (const auto it = state.failed.find(cue.n); it != state.failed.end()) line.failed = it->second;
    doc.lines.push_back(std::move(line));
  }
  doc.proposals = read_proposals(km_srt);
  doc.rates = say::SpeechRates::load(km_srt);
  return doc;
}

// The cues in `sent` belong to the job's batches and are shown from their results; the others are
// shown as the Khmer file has them.
Progress progress(const jobs::Job& job) {
  const Parts parts(job);
  const fs::path work = job.work_dir();
  std::map<std::uint32_t, std::string> lines, failed;
  std::unordered_set<std::uint32_t> sent;
  Progress progress;
  bool found_working = false;
  for (std::size_t b = 0; b < parts.batches().size(); ++b) {
    const Batch& batch = parts.batches()[b];
    sent.insert(batch.begin(), batch.end());
    // The loop goes on past the first batch without a readable result, so results saved for
    // batches 0 and 2 are both shown while batch 1 is the working one. When each batch has a
    // result, `working` stays empty.
    if (auto result = load_result(work, b)) {
      for (auto& [n, text] : result->lines) lines.insert_or_assign(n, std::move(text));
      for (auto& [n, reason] : result->failed) failed.insert_or_assign(n, std::move(reason));
    } else if (!found_working) {
      progress.working = batch;
      found_working = true;
    }
  }

  const Settings& settings = parts.settings();
  std::map<std::uint32_t, std::string> km;
  State state;
  // Parsing ends before the first insertion, so a file that fails to read or parse leaves `km`
  // empty rather than half filled.
  try {
    std::string bytes = read_bytes(settings.out);
    state = State::load(settings.out, bytes);
    for (srt::Cue& cue : srt::from_bytes(std::move(bytes))) km.insert_or_assign(cue.n, std::move(cue.text));
  } catch (const Error&) {
    state = State::load(settings.out);  // no Khmer file yet, or none to read
  }
  Doc& doc = progress.doc;
  doc.lines.reserve(parts.cues().size());
  for (const srt::Cue& cue : parts.cues()) {
    DocLine line{{cue.n, cue.start_ms, cue.end_ms, cue.speaker, {}}, cue.text, {}, false, false};
    // A cue the job sends never falls back to its old Khmer: until its batch has a result its text
    // is empty, and it carries no edited mark.
    if (sent.count(cue.n)) {
      if (const auto it = lines.find(cue.n); it != lines.end()) line.cue.text = it->second;
      if (const auto it = failed.find(cue.n); it != failed.end()) line.failed = it->second;
    } else {
      if (const auto it = km.find(cue.n); it != km.end()) line.cue.text = it->second;
      if (const auto it = state.failed.find(cue.n); it != state.failed.end()) line.failed = it->second;
      line.edited = state.edited.count(cue.n) > 0;
    }
    doc.lines.push_back(std::move(line));
  }
  // The stale and removed lists stay empty here, since Parts has already refused a source whose
  // hash differs from the job's. Proposals are not loaded either.
  doc.source = parts.source();
  doc.rates = say::SpeechRates::load(settings.out);
  return progress;
}

Progress progress(const fs::path& dir, const std::string& id) {
  return progress(jobs::Job::load(jobs::Job::path(dir, id)));
}

void read_record(const json::Reader& r, Edit& edit) {
  if (r.value().is_array()) {
    if (r.size() != 3) r.fail(fmt::format("invalid length {}, expected struct Edit with 3 elements", r.size()));
    edit.n = r.element(0).as<std::uint32_t>();
    edit.text = r.element(1).as<std::string>();
    edit.edited = r.element(2).as<bool>();
    return;
  }
  r.expect_object("struct Edit");
  edit.n = r.get<std::uint32_t>("n");
  edit.text = r.get<std::string>("text");
  edit.edited = r.get<bool>("edited");
}

// A reason is moved, not copied, so it sits in `failed` or in `edited_failed`. Marking a line
// twice is harmless: the second call finds nothing to move and the covered reason stays. Unmarking
// a line with no covered reason only drops the mark.
void mark_edited(State& state, std::uint32_t n, bool edited) {
  // An edit covers the line's failure and its undo brings it back, so the
  // line is again one of the failed cues to translate again.
  if (edited) {
    state.edited.insert(n);
    if (auto failed = state.failed.extract(n)) state.edited_failed.insert_or_assign(n, std::move(failed.mapped()));
  } else {
    state.edited.erase(n);
    if (auto covered = state.edited_failed.extract(n)) state.failed.insert_or_assign(n, std::move(covered.mapped()));
  }
}

void save(const fs::path& km_srt, const std::vector<Edit>& edits) {
  // Points into `edits`, which the caller keeps alive for the whole call.
  std::unordered_map<std::uint32_t, const Edit*> latest;
  for (const Edit& edit : edits) latest.insert_or_assign(edit.n, &edit);

  KhmerFile file = KhmerFile::open(km_srt);
  for (srt::Cue& cue : file.cues)
    if (const auto it = latest.find(cue.n); it != latest.end()) cue.text = std::string(utf8::trim(it->second->text));
  // All marks are replayed in order, so the last edit of a number decides here as it does for the
  // text. Edits of cue 4 with "a", true and then "b", false leave the text "b", no mark, and any
  // covered failure restored.
  for (const Edit& edit : edits) mark_edited(file.state, edit.n, edit.edited);
  file.write(KhmerFile::History::Keep);
}

void keep(const fs::path& km_srt) {
  {
    KhmerFile file = KhmerFile::open_or_new(km_srt);
    // Without a recorded source that still exists, the old snapshot stays as it is; the film
    // record below is updated all the same.
    if (const auto source = file.state.source_path(km_srt); source && is_file(*source)) {
      file.state.snapshot.clear();
      // If the source cannot be read, this throws before `write_state`, so the cleared snapshot is
      // not written by this function.
      for (srt::Cue& cue : read_srt(*source)) file.state.snapshot.insert_or_assign(cue.n, std::move(cue));
      file.write_state();
    }
  }
  const fs::path dir = dir_of(km_srt);
  if (!is_file(dir / "film.json")) return;
  manifest::Film::open(dir).accept(name_of(km_srt));
}

void clear_proposals(const fs::path& km_srt) {
  std::error_code ec;
  fs::remove(proposals_file(km_srt), ec);  // a missing file is no error
  if (ec) throw Error::io(ec);
}

Glossary read_glossary(const fs::path& file) {
  std::error_code ec;
  // Only a certain absence counts as an empty glossary. When the check itself fails, the read
  // below is left to report the error, as an empty answer would look like a glossary without
  // terms.
  if (!fs::exists(file, ec) && !ec) return {};
  return json::read<Glossary>(read_bytes(file));
}

void save_glossary(const fs::path& file, const Glossary& glossary) {
  // The map runs in byte order of the untrimmed terms, so of two that trim
  // alike the last in that order is written last and wins.
  Glossary kept;
  // A blank on either side drops the pair, so emptying the Khmer of a term removes it. Of " cat"
  // and "cat", the space sorts first, so "cat" is written second and its Khmer is kept.
  for (const auto& [term, km] : glossary) {
    const std::string_view t = utf8::trim(term), k = utf8::trim(km);
    if (t.empty() || k.empty()) continue;
    kept.insert_or_assign(std::string(t), std::string(k));
  }
  json::Ordered j = json::Ordered::object();
  for (const auto& [term, km] : kept) j[term] = km;
  write_atomic(file, json::pretty(j));
}

Size size(const fs::path& source, const Settings& settings) {
  const std::vector<srt::Cue> cues = read_srt(source);
  const auto km = read_km(settings.out);
  // A set, so a cue number counts once however the batches are laid out.
  std::set<std::uint32_t> sent;
  for (const Batch& batch : plan(cues, settings)) sent.insert(batch.begin(), batch.end());

  Size size{sent.size(), 0};
  for (const srt::Cue& cue : cues) {
    if (!sent.count(cue.n)) continue;
    // A cue of 20 source characters with 30 in Khmer adds 20 to a translation and 50 to a shorter
    // or closer run. The context cues that go along with a request are not counted.
    size.chars += utf8::count(cue.text);
    if (settings.task == Task::Translate) continue;
    if (const auto it = km.find(cue.n); it != km.end()) size.chars += utf8::count(it->second);
  }
  return size;
}

}  // namespace varnelle::translate
