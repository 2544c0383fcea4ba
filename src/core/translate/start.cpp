#include "core/translate/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>

#include "base/error.hpp"
#include "core/jobs/task.hpp"
#include "core/library/manifest.hpp"

namespace varnelle::translate {
namespace fs = std::filesystem;
using translator::Task;
using translator::TranslatorChoice;

namespace {

constexpr const char* kKindNames[] = {"translate", "shorter", "alternatives"};

fs::path glossary_file(const fs::path& dir) { return dir / "glossary.json"; }

}  // namespace

void read_record(const json::Reader& r, Kind& kind) {
  if (!r.value().is_string()) r.fail_type("enum Kind");
  const auto name = r.value().get<std::string>();
  for (std::size_t i = 0; i < std::size(kKindNames); ++i)
    if (name == kKindNames[i]) {
      kind = static_cast<Kind>(i);
      return;
    }
  r.fail(fmt::format("unknown variant `{}`, expected one of `translate`, `shorter`, `alternatives`", name));
}

void read_record(const json::Reader& r, Plan& p) {
  if (r.value().is_array()) {
    if (r.size() != 8) r.fail(fmt::format("invalid length {}, expected struct Plan with 8 elements", r.size()));
    p.dir = r.element(0).as<fs::path>();
    p.kind = r.element(1).as<Kind>();
    p.only = r.element(2).as<std::optional<std::vector<std::uint32_t>>>();
    p.from = r.element(3).as<std::string>();
    p.style = r.element(4).as<translator::Register>();
    p.fit_length = r.element(5).as<bool>();
    p.whole_scene = r.element(6).as<bool>();
    p.confirmed_usd = r.element(7).as<std::optional<double>>();
    return;
  }
  r.expect_object("struct Plan");
  p.dir = r.get<fs::path>("dir");
  p.kind = r.get<Kind>("kind");
  p.only = r.get_optional<std::vector<std::uint32_t>>("only");
  p.from = r.get<std::string>("from");
  p.style = r.get<translator::Register>("register");
  p.fit_length = r.get<bool>("fit_length");
  p.whole_scene = r.get<bool>("whole_scene");
  p.confirmed_usd = r.get_optional<double>("confirmed_usd");
}

void to_json(json::Ordered& j, const Quote& q) {
  j = json::Ordered::object();
  j["cues"] = q.cues;
  j["chars"] = q.chars;
  j["engine"] = q.engine;
  j["estimate"] = cost::estimate_json(q.estimate);
}

Resolved resolve(const varnelle::Settings& settings, const Plan& plan) {
  const manifest::Film film = manifest::Film::open(plan.dir);
  const FilmPaths paths = film_paths(film);
  if (!paths.source)
    throw Error::message("This film has no .en.srt or .zh.srt to translate. Run 2 Transcribe first, or drop an .srt.");
  const Options options{plan.from, plan.style, plan.fit_length, plan.whole_scene};
  const Task task = plan.kind == Kind::Translate ? Task::Translate : Task::Shorter;
  Glossary glossary = read_glossary(glossary_file(plan.dir));
  return {Settings::make(*paths.source, paths.out, TranslatorChoice::from_settings(settings), task, plan.only,
                         options, std::move(glossary)),
          *paths.source};
}

Quote quote(const varnelle::Settings& settings, const Plan& plan, const Resolved& resolved) {
  const Size size = translate::size(resolved.source, resolved.settings);
  Quote q{size.cues, size.chars, resolved.settings.engine.label(), std::nullopt};
  if (plan.kind == Kind::Alternatives) q.chars *= 2;  // a shorter and a closer request per cue
  // Only Gemini has a listed price; a price the user set for another key does not count.
  if (resolved.settings.engine.kind() == TranslatorChoice::Kind::Gemini)
    q.estimate = cost::estimate(settings, "gemini", static_cast<double>(q.chars) / 1'000'000);
  return q;
}

void check_paid(const Quote& quote, const Resolved& resolved, std::optional<double> confirmed_usd,
                keys::KeyStore& keys) {
  if (resolved.settings.engine.kind() != TranslatorChoice::Kind::Gemini) return;
  if (quote.chars == 0) return;  // nothing will be sent
  if (!keys.is_set(keys::KeyId::Gemini)) throw Error::message("Add your Gemini key first.");
  if (confirmed_usd) return;  // the amount the user accepted is not compared again
  if (!quote.estimate || quote.estimate->under_dont_ask) return;
  throw Error::message("Confirm the estimated cost before starting.");
}

Resolved check_start(const varnelle::Settings& settings, keys::KeyStore& keys, const Plan& plan) {
  Resolved resolved = resolve(settings, plan);
  check_paid(quote(settings, plan, resolved), resolved, plan.confirmed_usd, keys);
  return resolved;
}

namespace {

// The id a start of `run` takes: run_id(), but for a run of some cues that an
// earlier version saved unfinished under the id all such runs then shared,
// which is resumed there.
std::string start_id(const fs::path& source, const Settings& run) {
  if (run.only) {
    const std::string shared = shared_some_cues_id(source, run.out, run.task);
    json::Value value;
    to_json(value, run);
    if (jobs::Job::saved_for(dir_of(run.out), shared, {source}, value) == jobs::Job::Saved::Resumed) return shared;
  }
  return run_id(source, run);
}

}  // namespace

jobs::Job start(App& app, const varnelle::Settings& settings, const Plan& plan) {
  if (plan.kind == Kind::Alternatives) throw Error::message("Alternatives are asked for with translate_alternatives.");
  const Resolved resolved = check_start(settings, app.keys, plan);
  const Settings& run = resolved.settings;
  // Each run has a record of its own: a whole-file run, and one for each set
  // of cues. All of them write one file, so one runs at a time; their ids
  // all begin with the whole-file run's.
  const std::string id = start_id(resolved.source, run);
  const std::string file = job_id(resolved.source, run.out, run.task);
  const std::string shared = shared_some_cues_id(resolved.source, run.out, run.task);
  const jobs::JobKey here(dir_of(run.out), id);
  const auto refuse_beside_another = [&] {
    for (const jobs::JobKey& running : app.running.jobs()) {
      if (running.dir != here.dir) continue;  // another film's runs write another file
      const std::string& other = running.id;
      if (other != id && (other == file || other == shared || other.starts_with(file + "-")))
        throw Error::message(fmt::format(
            "Another translation of {} is running. Wait for it to finish, or pause it, then start again.",
            name_of(run.out)));
    }
  };
  // A running job of this id is answered as it is saved: a start with other
  // options must not wipe its work folder and the replies already paid for.
  // Looked at once this id is registered, so two starts at once cannot both
  // find the other not running yet.
  return jobs::start(app, dir_of(run.out), id, [&] {
    refuse_beside_another();
    return job(resolved.source, run, id);
  });
}

void to_json(json::Ordered& j, const View& v) {
  j = json::Ordered::object();
  j["source"] = json::path_or_null(v.source);
  j["from"] = json::or_null(v.from);
  j["source_cues"] = v.source_cues;
  j["has_tags"] = v.has_tags;
  j["out"] = json::path_text(v.out);
  j["doc"] = json::or_null(v.doc);
  j["glossary"] = v.glossary;
  j["engine"] = v.engine;
}

View view(const varnelle::Settings& settings, const fs::path& dir) {
  const manifest::Film film = manifest::Film::open(dir);
  const FilmPaths paths = film_paths(film);
  View v;
  v.source = paths.source;
  v.out = paths.out;
  if (paths.source) {
    const std::vector<srt::Cue> cues = read_srt(*paths.source);
    v.from = source_language(*paths.source);
    v.source_cues = cues.size();
    v.has_tags = std::any_of(cues.begin(), cues.end(), [](const srt::Cue& c) { return c.speaker.has_value(); });
  }
  std::error_code ec;
  if (fs::is_regular_file(paths.out, ec)) v.doc = open(paths.out, paths.source);
  v.glossary = read_glossary(glossary_file(dir));
  v.engine = TranslatorChoice::from_settings(settings).label();
  return v;
}

}  // namespace varnelle::translate
