/*
 * Finds the step a film needs next from its files and saved jobs, and records how the full dub
 * stands. pending() walks the steps in pipeline order, asking output() for the file each one makes
 * and step_job() for the job that would make it. Both settle functions go through put(), which
 * saves a state before anyone is told of it. answer() applies the user's reply to the saved chain
 * without changing its state, and basis() words an estimate for the cost question.
 */
#include "core/chain/pending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/error.hpp"
#include "core/combine/job.hpp"
#include "core/library/film_listing.hpp"
#include "core/library/film_names.hpp"
#include "core/speech/track.hpp"
#include "core/translate/editor.hpp"
#include "core/translate/plan.hpp"
#include "core/voice/job.hpp"

namespace varnelle::chain {
namespace fs = std::filesystem;

namespace {

// The order matters: pending() answers the first step that is not finished, so an outdated
// transcript is dealt with before a missing voice track.
constexpr Step kSteps[] = {Step::Transcribe, Step::Translate, Step::Voice, Step::Combine};

}  // namespace

// Transcribe can have no path, when film_paths knows no source text. Voice's path is derived from
// the translation's, and Combine's from the stem: "film" gives "film.km.mp4".
std::optional<fs::path> output(const manifest::Film& film, Step step) {
  switch (step) {
    case Step::Transcribe: return translate::film_paths(film).source;
    case Step::Translate: return translate::film_paths(film).out;
    case Step::Voice: return track::out_path(translate::film_paths(film).out);
    case Step::Combine: return film.path(film.manifest.stem + ".km.mp4");
  }
  return std::nullopt;
}

transcribe::Out transcript_out(const manifest::Film& film) {
  return {transcribe::Out::Kind::Stem, film.path(film.manifest.stem)};
}

// None when the input that goes into the job's id is missing: the film's source for Transcribe,
// the transcript for Translate. The folder is where the job file is looked for, which is the
// film's own for Transcribe and the output's for the others.
std::optional<StepJob> step_job(const manifest::Film& film, Step step) {
  switch (step) {
    case Step::Transcribe:
      if (!film.manifest.source) return std::nullopt;
      return StepJob{film.dir, transcribe::job_id(film.path(*film.manifest.source), transcript_out(film))};
    case Step::Translate: {
      const translate::FilmPaths paths = translate::film_paths(film);
      if (!paths.source) return std::nullopt;
      return StepJob{translate::dir_of(paths.out),
                     translate::job_id(*paths.source, paths.out, translator::Task::Translate)};
    }
    case Step::Voice: {
      // Dereferenced unchecked because output() has a none only for Transcribe and for values
      // outside the enum; the same holds for Combine below.
      const fs::path track = *output(film, Step::Voice);
      return StepJob{track.parent_path(), voice::job_id(track)};
    }
    case Step::Combine: {
      const fs::path out = *output(film, Step::Combine);
      return StepJob{out.parent_path(), combine::job_id(out)};
    }
  }
  return std::nullopt;
}

// The folder is listed once, so all steps are judged against the same rows. With a current
// transcript and translation but a voice row that has stale inputs, the answer is Step::Voice, and
// Combine is not looked at.
std::optional<Step> pending(const manifest::Film& film) {
  const std::vector<manifest::FileInfo> rows = manifest::film_files(film);
  for (const Step step : kSteps) {
    const auto out = output(film, step);
    if (!out) return step;
    const std::string wanted = name(*out);
    // The film's source under an output's name is no step's output: the step refuses to write over it.
    const bool current = !manifest::is_source(film, wanted) &&
                         std::any_of(rows.begin(), rows.end(), [&](const manifest::FileInfo& row) {
                           return row.name == wanted && row.stale_inputs.empty();
                         });
    if (!current) return step;
    // A current file is not enough: if its saved job is paused or failed, for example, the step is
    // still pending.
    if (const auto job = step_job(film, step); job && unfinished(job->dir, job->id)) return step;
  }
  return std::nullopt;
}

namespace {

// The state goes into the caller's chain first and stays there even when the save throws or finds
// the file gone. In both cases notify is not called, so what it hears through here has been saved.
// None comes back only when `standing` is true and chain.json is gone.
std::optional<Chain> put(const fs::path& film_dir, Chain& chain, State state, const Notify& notify, bool standing) {
  chain.state = std::move(state);
  if (!standing)
    save(film_dir, chain);
  else if (!save_standing(film_dir, chain))
    return std::nullopt;
  if (notify) notify(chain);
  return chain;
}

}  // namespace

Chain settle(const fs::path& film_dir, Chain& chain, State state, const Notify& notify) {
  // The dereference holds because put() with `standing` false either throws or answers a chain.
  return *put(film_dir, chain, std::move(state), notify, false);
}

std::optional<Chain> settle_standing(const fs::path& film_dir, Chain& chain, State state, const Notify& notify) {
  return put(film_dir, chain, std::move(state), notify, true);
}

// Only "confirm" reads a step and an amount, and both are then required.
void read_record(const json::Reader& r, Answer& a) {
  r.expect_object("internally tagged enum Answer");
  const std::string tag = r.get<std::string>("answer");
  if (tag == "speakers_checked") {
    a = {Answer::Kind::SpeakersChecked};
  } else if (tag == "confirm") {
    a = {Answer::Kind::Confirm, r.get<Step>("step"), r.get<double>("usd")};
  } else if (tag == "stop") {
    a = {Answer::Kind::Stop};
  } else {
    r.field("answer").fail(
        fmt::format("unknown variant `{}`, expected one of `speakers_checked`, `confirm`, `stop`", tag));
  }
}

std::optional<Chain> answer(const fs::path& film_dir, const Answer& a) {
  // Handled before the load, so a stop works on a chain.json that does not read, too.
  if (a.kind == Answer::Kind::Stop) {
    discard(film_dir);
    return std::nullopt;
  }
  // With no readable record the answer is kept in a fresh one, paused at the first step.
  Chain chain = load(film_dir).value_or(Chain{Paused{Step::Transcribe}, false, {}, 0});
  if (a.kind == Answer::Kind::SpeakersChecked)
    chain.speakers_checked = true;
  else
    chain.confirmed_usd[a.step] = a.usd;
  save(film_dir, chain);
  return chain;
}

// The price is worded first, as listed with its date or as the user's own, then set into the
// unit's sentence. A quantity of 1.5 audio hours at an own price of 0.4 reads "1.50 hours of sound
// at your $0.40 per hour."
std::string basis(const cost::Estimate& e) {
  const std::string price = e.rate.listed_on ? fmt::format("the listed ${:.2f} (read {})", e.rate.usd, *e.rate.listed_on)
                                             : fmt::format("your ${:.2f}", e.rate.usd);
  switch (e.rate.unit) {
    case cost::Unit::AudioHour:
      return fmt::format("{:.2f} hours of sound at {} per hour. Your own plan may differ.", e.quantity, price);
    case cost::Unit::MillionChars:
      // The quantity is in millions, so 0.012345 is shown as 12345 characters.
      return fmt::format("{:.0f} characters at {} per million. Your own plan may differ.",
                         std::round(e.quantity * 1'000'000), price);
    case cost::Unit::Picture:
      return fmt::format("{:.0f} picture(s) at {} each. Your own plan may differ.", std::round(e.quantity), price);
  }
  return {};
}

}  // namespace varnelle::chain
