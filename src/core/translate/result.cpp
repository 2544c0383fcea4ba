#include "core/translate/result.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/text/numbered.hpp"
#include "core/library/film_files.hpp"
#include "core/library/manifest.hpp"
#include "core/tool.hpp"
#include "core/translate/job.hpp"
#include "core/translate/khmer_file.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;

namespace {

using Numbered = std::map<std::uint32_t, std::string>;

constexpr const char* kStateSuffix = ".json";
constexpr const char* kProposalsSuffix = ".proposals.json";

template <class Map>
void drop_unknown(Map& map, const std::unordered_set<std::uint32_t>& numbers) {
  std::erase_if(map, [&](const auto& entry) { return !numbers.count(entry.first); });
}

// Gives cue `n` of a line kept from the file the failure, edit mark and
// covered failure it has in `before`, and as its snapshot `cue`, the source
// cue as this run read it: the line was made or edited while the source was
// that one (the run checks its hash), so only a change to the source makes
// it stale.
void keep_marks(const State& before, State& state, const srt::Cue& cue) {
  const std::uint32_t n = cue.n;
  state.snapshot.insert_or_assign(n, cue);
  if (const auto it = before.failed.find(n); it != before.failed.end())
    state.failed.insert_or_assign(n, it->second);
  else
    state.failed.erase(n);
  if (before.edited.count(n))
    state.edited.insert(n);
  else
    state.edited.erase(n);
  if (const auto it = before.edited_failed.find(n); it != before.edited_failed.end())
    state.edited_failed.insert_or_assign(n, it->second);
  else
    state.edited_failed.erase(n);
}

std::string_view text_of(const Numbered& km, std::uint32_t n) {
  const auto it = km.find(n);
  return it == km.end() ? std::string_view() : std::string_view(it->second);
}

// "khmer-at-finish.json" of a job's work folder: the Khmer file's lines as
// the first run of a translate run's finish found them, and the lines it
// wrote over them (cue number → text).
constexpr const char* kFinishLines = "khmer-at-finish.json";

struct AtFinish {
  Numbered found;
  Numbered wrote;
};

void to_json(json::Ordered& j, const AtFinish& at) {
  j = json::Ordered::object();
  j["found"] = translator::numbered_json(at.found);
  j["wrote"] = translator::numbered_json(at.wrote);
}

void read_record(const json::Reader& r, AtFinish& at) {
  r.expect_object("struct AtFinish");
  at.found = translator::read_numbered<std::string>(r.field("found"));
  at.wrote = translator::read_numbered<std::string>(r.field("wrote"));
}

std::optional<AtFinish> load_at_finish(const fs::path& file) {
  try {
    return json::read<AtFinish>(read_bytes(file));
  } catch (const Error&) {
    return std::nullopt;  // the first run of this finish, or a damaged record: the file counts as it stands
  }
}

// The Khmer file as the first run of a finish found it, where `now` still
// holds what that run wrote: a line changed since (by hand, or by a run of
// some cues) counts as it stands.
Numbered as_found(const AtFinish& first, const Numbered& now) {
  Numbered existing = first.found;
  for (const auto& [n, text] : first.wrote) {
    if (text_of(now, n) == text) continue;
    if (const auto it = now.find(n); it != now.end())
      existing.insert_or_assign(n, it->second);
    else
      existing.erase(n);
  }
  return existing;
}

// What a translate run's finish writes over the Khmer file `existing`.
struct Product {
  std::vector<srt::Cue> written;  // every source cue, with its line
  // The cues whose line changed in the file since the run began (an edit
  // made while it was paused, or the line of a run of some cues that
  // finished meanwhile): they stay, marks and all, instead of the run's. A
  // cue the file lacks counts as an empty line.
  std::set<std::uint32_t> kept;
};

Product product(const std::vector<srt::Cue>& cues, const Numbered& lines, const Numbered& failures,
                const std::optional<Numbered>& at_start, const Numbered& existing) {
  Product made;
  if (at_start)
    for (const Numbered* asked : {&lines, &failures})
      for (const auto& entry : *asked)
        if (text_of(existing, entry.first) != text_of(*at_start, entry.first)) made.kept.insert(entry.first);
  made.written.reserve(cues.size());
  for (const srt::Cue& cue : cues) {
    srt::Cue km{cue.n, cue.start_ms, cue.end_ms, cue.speaker, {}};
    const auto line = lines.find(cue.n);
    if (line != lines.end() && !made.kept.count(cue.n))
      km.text = line->second;
    else if (const auto old = existing.find(cue.n); old != existing.end())
      km.text = old->second;
    made.written.push_back(std::move(km));
  }
  return made;
}

}  // namespace

fs::path proposals_file(const fs::path& km_srt) { return work_file(km_srt, kProposalsSuffix); }

void to_json(json::Ordered& j, const State& state) {
  j = json::Ordered::object();
  j["source"] = json::path_text(state.source);
  j["snapshot"] = translator::numbered_json(state.snapshot);
  j["failed"] = translator::numbered_json(state.failed);
  j["edited"] = state.edited;
  j["edited_failed"] = translator::numbered_json(state.edited_failed);
}

void read_record(const json::Reader& r, State& state) {
  if (r.value().is_array()) {
    const auto at = [&](std::size_t i) -> std::optional<json::Reader> {
      if (i >= r.size() || r.element(i).is_null()) return std::nullopt;
      return r.element(i);
    };
    if (auto v = at(0)) state.source = v->as<fs::path>();
    if (auto v = at(1)) state.snapshot = translator::read_numbered<srt::Cue>(*v);
    if (auto v = at(2)) state.failed = translator::read_numbered<std::string>(*v);
    if (auto v = at(3)) {
      const auto edited = v->as<std::vector<std::uint32_t>>();
      state.edited = {edited.begin(), edited.end()};
    }
    if (auto v = at(4)) state.edited_failed = translator::read_numbered<std::string>(*v);
    return;
  }
  r.expect_object("struct State");
  if (auto v = r.optional_field("source")) state.source = v->as<fs::path>();
  if (auto v = r.optional_field("snapshot")) state.snapshot = translator::read_numbered<srt::Cue>(*v);
  if (auto v = r.optional_field("failed")) state.failed = translator::read_numbered<std::string>(*v);
  if (auto v = r.optional_field("edited")) {
    const auto edited = v->as<std::vector<std::uint32_t>>();
    state.edited = {edited.begin(), edited.end()};
  }
  if (auto v = r.optional_field("edited_failed")) state.edited_failed = translator::read_numbered<std::string>(*v);
}

namespace {

// What the state file holds: the state, the Khmer file it goes with, and
// while a change is under way the state it replaces.
struct StateFile {
  State state;
  std::optional<std::string> khmer;  // none: written before this was kept
  std::optional<State> before;
  std::optional<std::string> before_khmer;
  std::map<fs::path, std::string> with;  // by path from the Khmer file's folder
};

json::Ordered state_json(const State& state, const std::optional<std::string>& khmer) {
  json::Ordered j(state);
  if (khmer) j["khmer"] = *khmer;
  return j;
}

StateFile read_state_file(const fs::path& km_srt) {
  StateFile file;
  try {
    json::Document doc(read_bytes(work_file(km_srt, kStateSuffix)));
    const json::Reader r = doc.reader();
    file.state = r.as<State>();
    if (!r.value().is_object()) return file;
    if (auto v = r.optional_field("khmer")) file.khmer = v->as<std::string>();
    if (auto v = r.optional_field("before")) {
      file.before = v->as<State>();
      if (auto k = v->optional_field("khmer")) file.before_khmer = k->as<std::string>();
    }
    if (auto v = r.optional_field("with"))
      for (auto& [name, bytes] : v->as<std::map<std::string, std::string>>()) file.with[name] = std::move(bytes);
  } catch (const Error&) {
    // Never translated, or a damaged file: the next save replaces it.
    return {};
  }
  return file;
}

void write_state_file(const fs::path& km_srt, const json::Ordered& j) {
  const fs::path file = work_file(km_srt, kStateSuffix);
  make_folder(file.parent_path());
  write_atomic(file, json::compact(j));
}

// How the state file names the Khmer file's bytes: their SHA-256, "" for no file.
std::string khmer_id(const std::optional<std::string>& khmer) {
  return khmer ? digest::sha256_hex(*khmer) : std::string();
}

// The Khmer file's bytes now; none when there is none. Error::io when it is
// there but cannot be read.
std::optional<std::string> khmer_now(const fs::path& km_srt) {
  std::error_code ec;
  if (!fs::exists(km_srt, ec) && !ec) return std::nullopt;
  return read_bytes(km_srt);
}

}  // namespace

State State::load(const fs::path& km_srt, const std::optional<std::string>& khmer) {
  StateFile file = read_state_file(km_srt);
  if (!file.khmer) return std::move(file.state);
  const std::string id = khmer_id(khmer);
  if (*file.khmer == id) return std::move(file.state);
  // The change that wrote this state was cut off before its Khmer file.
  if (file.before && file.before_khmer == id) return std::move(*file.before);
  // The Khmer file was changed outside the studio: the marks as they stand.
  return std::move(file.state);
}

State State::load(const fs::path& km_srt) {
  std::optional<std::string> khmer;
  try {
    khmer = khmer_now(km_srt);
  } catch (const Error&) {
    return read_state_file(km_srt).state;  // nothing to tell it by: as it stands
  }
  return load(km_srt, khmer);
}

void State::save(const fs::path& km_srt) const {
  write_state_file(km_srt, state_json(*this, khmer_id(khmer_now(km_srt))));
}

void State::save_ahead(const fs::path& km_srt, std::string_view khmer, const State& before,
                       const std::optional<std::string>& before_khmer,
                       const std::map<fs::path, std::string>& with) const {
  json::Ordered j = state_json(*this, digest::sha256_hex(khmer));
  j["before"] = state_json(before, khmer_id(before_khmer));
  if (!with.empty()) {
    json::Ordered files = json::Ordered::object();
    for (const auto& [file, bytes] : with) {
      const fs::path name = file.lexically_relative(dir_of(km_srt));
      files[(name.empty() ? file : name).generic_string()] = bytes;
    }
    j["with"] = std::move(files);
  }
  write_state_file(km_srt, j);
}

std::map<fs::path, std::string> unsettled(const fs::path& km_srt, const std::optional<std::string>& khmer) {
  StateFile file = read_state_file(km_srt);
  std::map<fs::path, std::string> with;
  if (file.with.empty() || file.khmer != khmer_id(khmer)) return with;
  for (auto& [name, bytes] : file.with) with[(dir_of(km_srt) / name).lexically_normal()] = std::move(bytes);
  return with;
}

bool changed_from(const fs::path& km_srt, std::string_view from, std::string_view to) {
  const StateFile file = read_state_file(km_srt);
  return file.before_khmer == from && file.khmer == to;
}

std::optional<fs::path> State::source_path(const fs::path& km_srt) const {
  if (source.empty()) return std::nullopt;
  return dir_of(km_srt) / source;  // a full path replaces the folder
}

void record(const fs::path& km_srt, const fs::path& source, const Parts& parts) {
  const fs::path dir = dir_of(km_srt);
  std::error_code ec;
  if (!fs::is_regular_file(dir / "film.json", ec)) return;
  manifest::Film film = manifest::Film::open(dir);

  const Settings& s = parts.settings();
  json::Value settings = json::Value::object();
  settings["engine"] = s.engine.label();
  settings["fit_length"] = s.options.fit_length;
  settings["from"] = s.options.from;
  settings["glossary_terms"] = s.glossary.size();
  translator::to_json(settings["register"], s.options.style);
  settings["whole_scene"] = s.options.whole_scene;
  // The source as every run of the job read it (Parts checks each read
  // against this hash), not as it stands now.
  manifest::Hashes inputs;
  if (dir_of(source) == dir) inputs[source.filename().string()] = s.input_hash;
  film.record_read(km_srt.filename().string(), Tool::Translate, std::move(settings), std::move(inputs));
}

void Parts::finish(jobs::Ctx& ctx, const fs::path& work) {
  ctx.note("Writing the file");
  Numbered lines, failures;
  for (std::size_t i = 0; i < batches_.size(); ++i) {
    std::optional<BatchResult> result = load_result(work, i);
    if (!result) throw Error::message(fmt::format("Batch {} has no saved result. Run the translation again.", i + 1));
    for (auto& [n, text] : result->lines) lines.insert_or_assign(n, std::move(text));
    for (auto& [n, reason] : result->failed) failures.insert_or_assign(n, std::move(reason));
  }
  const fs::path& out = settings_.out;

  if (settings_.task != Task::Translate) {
    // A rewrite only proposes: the Khmer file, its state and film.json stay.
    // A proposal rewrites the line its request carried (the file as this run
    // read it, which a changed file makes anew): for a line typed over since,
    // on Translate or on Voice, it would bring the old line back.
    const Numbered now = read_km(out);
    std::vector<std::uint32_t> changed;
    std::erase_if(lines, [&](const auto& line) {
      if (text_of(now, line.first) == text_of(khmer_.lines, line.first)) return false;
      changed.push_back(line.first);
      return true;
    });
    if (!changed.empty())
      ctx.job.log(fmt::format("No proposal for {} {} changed in {} after this run asked about {}: {} {}.",
                              changed.size(), changed.size() == 1 ? "line" : "lines", name_of(out),
                              changed.size() == 1 ? "it" : "them", changed.size() == 1 ? "cue" : "cues",
                              fmt::join(changed, ", ")));
    const fs::path proposals = proposals_file(out);
    make_folder(proposals.parent_path());
    write_atomic(proposals, json::compact(translator::numbered_json(lines)));
    ctx.job.problems = static_cast<std::uint32_t>(failures.size());
    ctx.job.output = out;
    ctx.job.log(fmt::format("{} shorter lines proposed, {} failed", lines.size(), failures.size()));
    return;
  }

  // The file as it stands now, with its state; one that is there but cannot
  // be read fails the run, since what it holds cannot be kept.
  KhmerFile file = KhmerFile::open_or_new(out);
  Numbered now;
  for (const srt::Cue& cue : file.cues) now.insert_or_assign(cue.n, cue.text);
  const std::optional<Numbered> at_start = load_start_lines(work);

  // A finish cut off between its writes (a crash) and run again finds its
  // own lines in the file: it reads the file as its first run found it, so
  // that they are not taken for edits. Noted before anything is written.
  const fs::path first_file = work / kFinishLines;
  const std::optional<AtFinish> first = load_at_finish(first_file);
  const Product made = product(cues_, lines, failures, at_start, first ? as_found(*first, now) : now);
  if (!first) {
    AtFinish at{now, {}};
    for (const srt::Cue& cue : made.written) at.wrote.emplace(cue.n, cue.text);
    write_atomic(first_file, json::compact(json::Ordered(at)));
  }
  const std::set<std::uint32_t>& kept = made.kept;
  const State before = file.state;
  // A whole-film run starts the state afresh; an `only` run updates its cues.
  State state = settings_.only ? before : State{};
  std::unordered_set<std::uint32_t> numbers;
  for (const srt::Cue& cue : cues_) numbers.insert(cue.n);

  std::unordered_set<std::uint32_t> only;
  if (settings_.only) only.insert(settings_.only->begin(), settings_.only->end());
  for (const srt::Cue& cue : cues_) {
    if (settings_.only && !only.count(cue.n)) continue;
    if (kept.count(cue.n)) {
      keep_marks(before, state, cue);
      continue;
    }
    state.snapshot.insert_or_assign(cue.n, cue);
    state.edited.erase(cue.n);
    state.failed.erase(cue.n);
    state.edited_failed.erase(cue.n);
  }
  for (auto& [n, reason] : failures)
    if (!kept.count(n)) state.failed.insert_or_assign(n, std::move(reason));
  if (!kept.empty())
    ctx.job.log(fmt::format("Kept {} {} changed in {} after this run began, instead of the run's: {} {}.", kept.size(),
                            kept.size() == 1 ? "line" : "lines", name_of(out), kept.size() == 1 ? "cue" : "cues",
                            fmt::join(kept, ", ")));
  drop_unknown(state.snapshot, numbers);
  drop_unknown(state.failed, numbers);
  drop_unknown(state.edited_failed, numbers);
  std::erase_if(state.edited, [&](std::uint32_t n) { return !numbers.count(n); });
  state.source = dir_of(source_) == dir_of(out) ? fs::path(name_of(source_)) : source_;

  // A file that already holds what this finish writes (it ran before, and
  // was cut off after writing it) is left as it is: no history copy of the
  // run's own lines.
  file.cues = made.written;
  file.state = std::move(state);
  file.write(KhmerFile::History::Keep);
  const State& written = file.state;
  record(out, source_, *this);

  std::uint32_t too_long = 0;
  for (const srt::Cue& cue : made.written)
    if (settings_.rates.too_long(cue.text, cue.speaker, say::cue_ms(cue.start_ms, cue.end_ms))) ++too_long;
  ctx.job.problems = static_cast<std::uint32_t>(written.failed.size()) + too_long;
  ctx.job.output = out;
  ctx.job.log(fmt::format("{} cues written, {} failed, {} too long to say in time", made.written.size(),
                          written.failed.size(), too_long));
}

}  // namespace varnelle::translate
