#include "core/translate/result.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/engines/text/numbered.hpp"
#include "core/library/film_files.hpp"
#include "core/library/manifest.hpp"
#include "core/tool.hpp"
#include "core/translate/job.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;

namespace {

using Numbered = std::map<std::uint32_t, std::string>;

constexpr const char* kStateSuffix = ".json";
constexpr const char* kProposalsSuffix = ".proposals.json";

void make_folder(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(ec);
}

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

State State::load(const fs::path& km_srt) {
  try {
    return json::read<State>(read_bytes(work_file(km_srt, kStateSuffix)));
  } catch (const Error&) {
    // Never translated, or a damaged file: the next save replaces it.
    return {};
  }
}

void State::save(const fs::path& km_srt) const {
  const fs::path file = work_file(km_srt, kStateSuffix);
  make_folder(file.parent_path());
  write_atomic(file, json::compact(json::Ordered(*this)));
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
    const fs::path proposals = proposals_file(out);
    make_folder(proposals.parent_path());
    write_atomic(proposals, json::compact(translator::numbered_json(lines)));
    ctx.job.problems = static_cast<std::uint32_t>(failures.size());
    ctx.job.output = out;
    ctx.job.log(fmt::format("{} shorter lines proposed, {} failed", lines.size(), failures.size()));
    return;
  }

  // The file as it stands now; one that is there but cannot be read fails
  // the run, since what it holds cannot be kept.
  Numbered existing;
  std::error_code ec;
  if (fs::exists(out, ec))
    for (srt::Cue& cue : read_srt(out)) existing.insert_or_assign(cue.n, std::move(cue.text));
  const State before = State::load(out);
  // A whole-film run starts the state afresh; an `only` run updates its cues.
  State state = settings_.only ? before : State{};

  // A line changed in the file since this run began (an edit made while it
  // was paused, or the line of a run of some cues that finished meanwhile)
  // stays, marks and all: the run's line does not replace it. A cue the
  // file lacks counts as an empty line.
  std::set<std::uint32_t> kept;
  if (const std::optional<Numbered> at_start = load_start_lines(work)) {
    const auto text_of = [](const Numbered& km, std::uint32_t n) {
      const auto it = km.find(n);
      return it == km.end() ? std::string_view() : std::string_view(it->second);
    };
    for (const Numbered* asked : {&lines, &failures})
      for (const auto& entry : *asked)
        if (text_of(existing, entry.first) != text_of(*at_start, entry.first)) kept.insert(entry.first);
  }

  std::vector<srt::Cue> written;
  written.reserve(cues_.size());
  std::unordered_set<std::uint32_t> numbers;
  for (const srt::Cue& cue : cues_) {
    srt::Cue km{cue.n, cue.start_ms, cue.end_ms, cue.speaker, {}};
    const auto line = lines.find(cue.n);
    if (line != lines.end() && !kept.count(cue.n))
      km.text = line->second;
    else if (const auto old = existing.find(cue.n); old != existing.end())
      km.text = old->second;
    written.push_back(std::move(km));
    numbers.insert(cue.n);
  }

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

  make_folder(dir_of(out));
  keep_old(out);
  write_atomic(out, srt::write(written));
  state.save(out);
  record(out, source_, *this);

  std::uint32_t too_long = 0;
  for (const srt::Cue& cue : written)
    if (settings_.rates.too_long(cue.text, cue.speaker, say::cue_ms(cue.start_ms, cue.end_ms))) ++too_long;
  ctx.job.problems = static_cast<std::uint32_t>(state.failed.size()) + too_long;
  ctx.job.output = out;
  ctx.job.log(
      fmt::format("{} cues written, {} failed, {} too long to say in time", written.size(), state.failed.size(), too_long));
}

}  // namespace varnelle::translate
