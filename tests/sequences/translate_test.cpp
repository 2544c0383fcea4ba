// Seeded random sequences of a user's steps on 3 Translate, against the
// stand-in for Gemini: the whole file (Translate, Run again), one cue again,
// the failed cues again, shorter lines, a cue's two suggestions, options, the
// model and the glossary changed between runs, a line edited on Translate or
// on Voice (while a run asks, and while a shorter run of that line is
// paused), pauses after a batch or while a batch is asked (the service then
// answers it, refuses it, or answers it and loses the answer), a service
// that refuses, one that does the work and loses its answer as a network
// does (a gateway's page in its place, the connection closed before a byte,
// the answer cut midway, a stall past its limit), Resume, Try again, Start
// over, a run again while a run of other cues is unfinished, and quits.
// After every step: no billed request is asked again while its answer is
// kept, nor while its answer was lost and the user not told so; a run that
// lost an answer tells it at once, and a run tells lost only where an
// answer was lost and untold; nor is an answer forgotten that a run still
// needs, the Khmer file
// holds exactly what the runs and the edits made of it (a run writes the
// lines it asked for, unless a line changed after it began, and nothing
// else; each line is what the stand-in answers for the request the run
// carried: its model, options and glossary), a shorter run proposes exactly
// a rewrite of each of its lines that is still the line it asked about, an
// edited line shows as edited, a paused or failed run is still there to
// resume, and nothing is held in memory; at the end every unfinished run
// resumes to "Finished", through a Try again where the resume told a loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engines/billed.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/lasting.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/srt.hpp"
#include "core/paid.hpp"
#include "core/translate/result.hpp"
#include "core/voice/draft.hpp"
#include "fakes/fake_program.hpp"
#include "sequences/life.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "sequences/text_services.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences::translate_test {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kCues = 60;  // two batches
// How much Khmer fits each cue: each lasts 1.2 s, said at the 8 units a
// second the studio counts while nothing was voiced.
constexpr std::uint32_t kBudget = 9;

// When cue `n` starts and ends; a wider pause before cue 35.
std::uint64_t start_of(std::uint32_t n) { return n * 1500 + (n == 35 ? 700 : 0); }
std::uint64_t end_of(std::uint32_t n) { return start_of(n) + 1200; }

// The film's English cues: two speakers, and two lines no translator can do.
std::string source_text(std::uint32_t n) {
  static const char* const words[] = {"river", "night", "market", "father", "rain", "school", "temple", "boat"};
  std::string text = "[S" + std::to_string(1 + (n / 3) % 2) + "] Line " + std::to_string(n) + " about the " +
                     words[n % 8] + (n % 5 == 0 ? " and the " + std::string(words[(n / 5) % 8]) : "") + ".";
  if (n == 13 || n == 47) text += " #";
  return text;
}

// The English file of these texts, by cue number.
std::string cues_srt(const std::map<std::uint32_t, std::string>& texts) {
  std::vector<srt::Cue> cues;
  for (const auto& [n, text] : texts) cues.push_back({n, start_of(n), end_of(n), std::nullopt, text});
  return srt::write(cues);
}

// The screen's choices that make a run's request.
struct Options {
  std::string style = "spoken";
  bool fit_length = false;
  bool whole_scene = true;

  json::Value plan(const fs::path& dir, const std::string& kind, const std::optional<std::vector<std::uint32_t>>& only) const {
    json::Value p = {{"dir", dir.string()}, {"kind", kind},          {"from", "en"},
                     {"register", style},   {"fit_length", fit_length}, {"whole_scene", whole_scene},
                     {"confirmed_usd", 0.01}};
    p["only"] = only ? json::Value(*only) : json::Value();
    return p;
  }
  std::string words() const {
    return style + (fit_length ? ", fit to length" : "") + (whole_scene ? ", whole scene" : "");
  }
};

// One line of the Khmer file as the model has it: its text, the step that
// wrote it and how.
struct Line {
  std::string text;
  std::size_t step = 0;
  std::string by;  // "run", "Translate", "Voice"
};

// A run the model follows: its request, the step its record began, and the
// file's lines then.
struct Run {
  json::Value settings;
  std::size_t begun = 0;
  std::map<std::uint32_t, Line> at_begin;
};

// The cues of a run's first batch, as a run of `cues` (in order) cuts them:
// all of them up to 50, else 30 to 50 of them, cut before the widest pause.
std::vector<std::uint32_t> first_batch(const std::vector<std::uint32_t>& cues) {
  if (cues.size() <= 50) return cues;
  std::size_t cut = 30;
  std::uint64_t widest = 0;
  for (std::size_t k = 30; k <= 50; ++k) {
    const std::uint64_t gap = start_of(cues[k]) > end_of(cues[k - 1]) ? start_of(cues[k]) - end_of(cues[k - 1]) : 0;
    if (gap >= widest) {
      widest = gap;
      cut = k;
    }
  }
  return {cues.begin(), cues.begin() + static_cast<std::ptrdiff_t>(cut)};
}

std::string numbers(const std::vector<std::uint32_t>& ns) {
  std::string out;
  for (std::size_t i = 0; i < ns.size(); ++i) out += (i ? ", " : "") + std::to_string(ns[i]);
  return out;
}

std::string words_of(const json::Value& settings) {
  std::string out = settings["task"].get<std::string>();
  const json::Value& only = settings["only"];
  out += only.is_null() ? " of every cue" : " of cues " + numbers(only.get<std::vector<std::uint32_t>>());
  out += ", " + settings["options"]["register"].get<std::string>();
  if (settings["options"]["fit_length"] == true) out += ", fit to length";
  if (settings["options"]["whole_scene"] == true) out += ", whole scene";
  if (!settings["glossary"].empty()) out += ", glossary " + settings["glossary"].dump();
  return out;
}

struct Shared {
  Ledger ledger;
  GeminiTextStandIn gemini{ledger};
  fakes::ScopedEnv no_replay{"VARNELLE_TRANSLATE_FIXTURE", std::nullopt};
  fakes::ScopedEnv tones{"VARNELLE_VOICE_FIXTURE", "1"};  // Voice's view without a voice service
};

Shared& shared() {
  static Shared* one = new Shared;
  return *one;
}

class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), s_(shared()), library_(testing::temp_dir("library")), dir_(library_ / "Film"),
        source_(dir_ / "film.en.srt"), out_(dir_ / "film.km.srt"), life_(library_, settings()) {
    fs::create_directories(dir_);
    manifest::Film film{dir_, {}};
    film.manifest.title = "Film";
    film.manifest.stem = "film";
    film.save();
    for (std::uint32_t n = 1; n <= kCues; ++n) english_[n] = source_text(n);
    testing::write_text(source_, cues_srt(english_));
    s_.ledger.take();
    life_.keys().set(keys::KeyId::Gemini, "g-key");
  }

  // A run of the whole file paused with a batch paid for, then the whole
  // file with other options to its end, which replaces it: the paused run's
  // answer stays on the shelf they share, whatever the steps after do with
  // the run that replaced it (run it again, most of all).
  void play_after_a_replaced_run() {
    step_ = 1;
    start("translate", std::nullopt, "Translate", Stop{Until::AfterPart, 1});
    ++step_;
    options_.style = "formal";  // asks every batch otherwise
    trace_.step("Choose " + options_.words());
    ++step_;
    start("translate", std::nullopt, "Translate the whole file again", Stop{Until::End});
    play();
  }

  void play() {
    const std::size_t steps = 3 + rng_.below(6);
    const std::size_t first = step_ + 1;
    for (step_ = first; step_ < first + steps; ++step_) step();
    unfinished_.resume_each(
        life_, trace_, words_of,
        [this](const std::string& id) {
          to_end_or_try_again(life_, trace_, dir_, id, words_of, [&] { run(id, {Until::End}); });
        },
        // A run made from an English file that changed since says so, and to start again.
        [](const std::string& error) { return error.find("changed since this job started") != std::string::npos; });
  }

 private:
  static Settings settings() {
    Settings s = Settings::defaults();
    s.translate_engine = "gemini";
    return s;
  }

  // The text cue `n`'s line is asked with: its English without the speaker's tag.
  std::string asked_text(std::uint32_t n) const {
    const std::string& text = english_.at(n);
    return text.substr(text.find("] ") + 2);
  }

  // What a request of a run of `settings` carries for cue `n`, for `task`;
  // `km` its Khmer, for a rewrite.
  LineAsked asked(const json::Value& settings, const std::string& task, std::uint32_t n, const std::string& km) const {
    LineAsked line;
    line.model = settings["engine"]["gemini"]["model"];
    line.task = task;
    line.style = settings["options"]["register"];
    line.text = asked_text(n);
    if (task != "translate") line.km = km;
    if (settings["options"]["fit_length"] == true || task == "shorter") line.budget = kBudget;
    line.terms = fakes::glossary_terms(settings["glossary"], line.text);
    return line;
  }

  // What a run started now is asked with: the screen's options, the model
  // chosen in Settings and the glossary as saved.
  json::Value on_screen() const {
    return {{"engine", {{"gemini", {{"model", model_}}}}},
            {"options", {{"register", options_.style}, {"fit_length", options_.fit_length}}},
            {"glossary", glossary_}};
  }

  // The cues whose line has some Khmer.
  std::vector<std::uint32_t> with_lines() const {
    std::vector<std::uint32_t> out;
    for (const auto& [n, line] : km_)
      if (!line.text.empty()) out.push_back(n);
    return out;
  }

  // ---- the steps -----------------------------------------------------------

  void step() {
    const bool has_km = fs::exists(out_);
    const std::vector<std::uint32_t> failed = has_km ? failed_cues() : std::vector<std::uint32_t>{};
    const bool unfinished = !unfinished_.runs().empty();
    const std::vector<std::uint32_t> changed = has_km ? stale_cues() : std::vector<std::uint32_t>{};
    // A shorter line and a cue's suggestions are asked of a line with some Khmer.
    const bool has_lines = !with_lines().empty();
    const std::size_t what = rng_.weighted({5, 3, failed.empty() ? 0u : 2u, has_lines ? 2u : 0u, has_lines ? 2u : 0u,
                                            has_km ? 4u : 0u, has_km ? 2u : 0u, 2, 3, unfinished ? 5u : 0u,
                                            unfinished ? 1u : 0u, 1, 2, changed.empty() ? 0u : 2u, has_km ? 1u : 0u,
                                            has_km ? 2u : 0u, has_earlier_lines() ? 3u : 0u, 2,
                                            has_lines ? 3u : 0u, 1});
    switch (what) {
      case 0:
        start("translate", std::nullopt, has_km ? "Translate the whole file again" : "Translate");
        break;
      case 1: {
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        start("translate", std::vector<std::uint32_t>{n}, "Retranslate cue " + std::to_string(n));
        break;
      }
      case 2:
        start("translate", failed, "Translate the failed cues again (" + numbers(failed) + ")");
        break;
      case 3: {
        const std::vector<std::uint32_t> some = some_lines(12);
        start("shorter", some, "Find shorter lines for cues " + numbers(some), draw_stop(some));
        break;
      }
      case 4:
        alternatives();
        break;
      case 5:
        edit("Translate");
        break;
      case 6:
        edit("Voice");
        break;
      case 7:
        change_options();
        break;
      case 8:
        change_glossary();
        break;
      case 9:
        resume();
        break;
      case 10: {
        const auto [id, job] = rng_.pick(unfinished_.in_order(words_of));
        trace_.step("Start over (discard the " + job["state"].get<std::string>() + " run: " + words_of(job["settings"]) + ")");
        life_.ok("discard_job", {{"dir", dir_.string()}, {"id", id}});
        runs_.erase(id);
        after_step({id}, "");
        break;
      }
      case 11:
        trace_.step("Quit the studio and start it again");
        life_.restart();
        quit_ = true;
        after_step({}, "");
        break;
      case 12: {
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        trace_.step("Change the English of cue " + std::to_string(n) + " on 2 Transcribe");
        english_[n] = source_text(n) + " Again " + std::to_string(step_) + ".";
        testing::write_text(source_, cues_srt(english_));
        after_step({}, "");
        break;
      }
      case 13:
        start("translate", changed, "Translate the changed cues (" + numbers(changed) + ")");
        break;
      case 14:
        trace_.step("Keep the Khmer as it is for the English now");
        life_.ok("translate_keep", {{"path", out_.string()}});
        after_step({}, "");
        break;
      case 15:
        edit_with_plan();
        break;
      case 16:
        put_back();
        break;
      case 17:
        overlapping_runs();
        break;
      case 18:
        shorter_paused_then_edited();
        break;
      default:
        run_again_beside_unfinished();
    }
  }

  // Some of the lines with Khmer, each one in `one_in`; at least one.
  std::vector<std::uint32_t> some_lines(std::size_t one_in) {
    const std::vector<std::uint32_t> lines = with_lines();
    std::vector<std::uint32_t> some;
    for (std::uint32_t n : lines)
      if (rng_.chance(1, one_in)) some.push_back(n);
    if (some.empty()) some.push_back(rng_.pick(lines));
    return some;
  }

  // "Find shorter lines" for some lines, paused while a batch is asked or
  // once one is answered (or one of its lines typed over while a batch is
  // asked); then one of those lines typed over, on Translate or on Voice;
  // then the run resumed from the jobs list, or started again from the
  // screen, stopped as drawn.
  void shorter_paused_then_edited() {
    // Now and then every line: more than one batch.
    const std::vector<std::uint32_t> some = rng_.chance(1, 4) ? with_lines() : some_lines(8);
    const std::uint32_t typed = rng_.pick(some);
    const std::string on = rng_.chance(1, 2) ? "Translate" : "Voice";
    Stop stop;
    switch (rng_.weighted({2, 2, 1})) {
      case 0: stop = {Until::InCall}; break;
      case 1: stop = {Until::AfterPart, 1}; break;
      default:
        stop = change_in_call("editing cue " + std::to_string(typed) + " on " + on,
                              [this, typed, on] { write_line(on, typed); });
    }
    start("shorter", some, "Find shorter lines for cues " + numbers(some), stop);
    const std::string id = last_id_;
    if (!unfinished_.runs().count(id)) return;
    const std::uint32_t n = rng_.pick(some);
    const std::string screen = rng_.chance(1, 2) ? "Translate" : "Voice";
    trace_.step("Edit cue " + std::to_string(n) + " on " + screen + ", a line the paused run asks about");
    write_line(screen, n);
    after_step({}, "");
    if (rng_.chance(1, 2))
      resume_run(id, draw_stop(some));
    else
      start("shorter", some, "Find shorter lines for cues " + numbers(some) + " again", draw_stop(some));
  }

  // The cues whose English no translator can do.
  std::set<std::uint32_t> undoable() const {
    std::set<std::uint32_t> out;
    for (const auto& [n, text] : english_)
      if (text.find('#') != std::string::npos) out.insert(n);
    return out;
  }

  // A run of some cues to its end; then another run stopped before its end:
  // mostly a run of more cues, which asks first what the first asked and is
  // given its answer, else one of more cues with other options, or shorter
  // lines; then the first run's very request again, while the other is
  // unfinished. The run again forgets what its last run used, but for what
  // the other was given, and leaves the other's record as it was.
  void run_again_beside_unfinished() {
    const std::set<std::uint32_t> never = undoable();  // a reply that fails a line is no one else's
    std::vector<std::uint32_t> more;
    for (std::uint32_t n = 1; n <= kCues; ++n)
      if (!never.count(n) && !rng_.chance(1, 20)) more.push_back(n);
    std::vector<std::uint32_t> first = first_batch(more);
    if (first.size() == more.size()) first.resize(first.size() / 2);
    const auto those = [](const std::vector<std::uint32_t>& cues) {
      return "Translate only those " + std::to_string(cues.size()) + " cues";
    };
    start("translate", first, those(first) + " (" + numbers(first) + ")", Stop{Until::End});
    if (jobs::Job::load(jobs::Job::path(dir_, last_id_)).state != jobs::JobState::Done) return;
    const Stop unfinished = rng_.chance(1, 2) ? Stop{Until::InCall} : Stop{Until::AfterPart, 1};
    switch (rng_.weighted({3, 1, 1})) {
      case 0:
        start("translate", more, those(more), unfinished);
        break;
      case 1: {
        const Options chosen = options_;
        options_.style = options_.style == "formal" ? "spoken" : "formal";
        trace_.step("Choose " + options_.words());
        start("translate", more, those(more), unfinished);
        options_ = chosen;
        trace_.step("Choose " + options_.words());
        break;
      }
      default: {
        const std::vector<std::uint32_t> some = some_lines(4);
        start("shorter", some, "Find shorter lines for cues " + numbers(some), unfinished);
      }
    }
    start("translate", first, those(first) + " again", draw_stop());
  }

  // A run of some cues paused after its first batch (or stopped as a step
  // may stop it); one of its cues retranslated alone; then a run of the
  // others, whose batches the stopped run may have answered already (the
  // banner's "Translate only those cues" after a cue was fixed by hand).
  // Now and then the first run is then resumed to its end and run again,
  // stopped as drawn, while the last may still read what the first kept.
  void overlapping_runs() {
    std::vector<std::uint32_t> some;
    for (std::uint32_t n = 1; n <= kCues; ++n)
      if (!rng_.chance(1, 20)) some.push_back(n);
    const auto those = [](const std::vector<std::uint32_t>& cues) {
      return "Translate only those " + std::to_string(cues.size()) + " cues";
    };
    const std::vector<std::uint32_t> first = some;
    const auto stop_in_call = [this] { return rng_.chance(1, 2) ? Stop{Until::InCall} : draw_stop(); };
    start("translate", first, those(first), rng_.chance(3, 4) ? Stop{Until::AfterPart, 1} : draw_stop());
    const std::string first_id = last_id_;
    // Mostly a cue of the later batch, as the first run was paused in it.
    const std::uint32_t n = rng_.chance(3, 4) ? some.at(some.size() * 2 / 3 + rng_.below(some.size() / 3)) : rng_.pick(some);
    start("translate", std::vector<std::uint32_t>{n}, "Retranslate cue " + std::to_string(n));
    std::erase(some, n);
    start("translate", some, those(some), stop_in_call());
    const std::string last_id = last_id_;
    if (!rng_.chance(1, 2) || !unfinished_.runs().count(first_id)) return;
    resume_to_end(first_id);
    start("translate", first, those(first) + " again", stop_in_call());
    if (unfinished_.runs().count(last_id)) resume_to_end(last_id);
  }

  void resume_to_end(const std::string& id) {
    trace_.step("Resume (" + words_of(runs_.at(id).settings) + "), to the end");
    life_.ok("resume_job", {{"dir", dir_.string()}, {"id", id}});
    run(id, {Until::End});
  }

  // How a run is stopped; a line edited while it asks is mostly one of
  // `own`, the cues it asks about, when given.
  Stop draw_stop(const std::vector<std::uint32_t>& own = {}) {
    lost_as_.reset();
    after_pause_ = AfterPause::Answer;
    switch (rng_.weighted({5, 2, 2, 1, 1, fs::exists(out_) ? (own.empty() ? 2u : 4u) : 0u, 2})) {
      case 0: return {Until::End};
      case 1: return {Until::AfterPart, 1 + static_cast<int>(rng_.below(2))};
      case 2: return in_call();
      case 3: return {Until::Refused};
      case 4: return {Until::QuitInCall};
      case 6:
        lost_as_ = testing::kFates[rng_.below(std::size(testing::kFates))];
        return {Until::Lost};
      default: {
        const std::uint32_t n =
            !own.empty() && rng_.chance(3, 4) ? rng_.pick(own) : 1 + static_cast<std::uint32_t>(rng_.below(kCues));
        const std::string screen = rng_.chance(1, 2) ? "Translate" : "Voice";
        return change_in_call("editing cue " + std::to_string(n) + " on " + screen,
                              [this, n, screen] { write_line(screen, n); });
      }
    }
  }

  // A pause while a batch is asked: the service then answers it, refuses
  // it (busy), or answers it and loses the answer.
  Stop in_call() {
    after_pause_ = static_cast<AfterPause>(rng_.below(3));
    if (after_pause_ == AfterPause::Lose) lost_as_ = testing::kFates[rng_.below(std::size(testing::kFates))];
    return {Until::InCall};
  }

  // A batch asked when the run pauses or the studio quits goes on to the
  // service's answer, which the studio keeps; or the service refuses it.
  Services services() { return Services{{&s_.gemini.gate}, after_pause_ != AfterPause::Refuse}; }

  // The stop in words, with what the service does with a batch asked when
  // the run paused, and how an answer is lost.
  std::string stop_words(const Stop& stop) const {
    std::string words = stop.words();
    if (stop.until == Until::InCall && after_pause_ == AfterPause::Refuse)
      words += ", which the service then refuses (busy)";
    if (lost_as_)
      words += std::string(stop.until == Until::InCall ? ", whose answer the service then loses (" : " (") +
               testing::fate_name(*lost_as_) + ")";
    return words;
  }

  // Sets the services up for `stop`, before the command that starts or resumes a run.
  void arm_for(const Stop& stop) {
    arm(life_, services(), stop);
    if (!lost_as_) return;
    s_.gemini.losses.lose_next(*lost_as_);
    // A stall ends at the billed call's limit, made short here.
    if (*lost_as_ == testing::Fate::Stall)
      engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
  }

  void start(const std::string& kind, const std::optional<std::vector<std::uint32_t>>& only, const std::string& how,
             std::optional<Stop> drawn = std::nullopt) {
    const Stop stop = drawn ? *drawn : draw_stop();
    trace_.step(how + " (" + options_.words() + "), " + stop_words(stop));
    const std::map<std::string, jobs::Job> before = saved_jobs();
    // What each finished run used, as the studio noted it, before a start runs it again.
    const fs::path used_notes = testing::temp_dir("used-notes");
    // And what each unfinished run noted it was given, which its resume reads again.
    std::set<std::string> given;
    for (const auto& [id, job] : before) {
      if (job.state == jobs::JobState::Done) {
        copy_notes(job.work_dir() / "paid-used", used_notes / id);
        continue;
      }
      std::error_code ec;
      for (const auto& note : fs::directory_iterator(job.work_dir() / "paid-used", ec))
        given.insert(note.path().filename().string());
    }
    arm_for(stop);
    const Life::Said said = life_.call("start_translate", {{"plan", options_.plan(dir_, kind, only)}});
    check(said.ok, "start_translate refused a step the page offers", said.error);
    const std::string id = said.value["id"];
    last_id_ = id;
    const auto was = before.find(id);
    if (was == before.end() || was->second.state == jobs::JobState::Done || was->second.settings != said.value["settings"]) {
      // A new record: a new run begins here.
      runs_[id] = Run{said.value["settings"], step_, km_};
      // The same request run again asks anew; another keeps what was paid for.
      if (was != before.end() && was->second.state == jobs::JobState::Done &&
          was->second.settings == said.value["settings"]) {
        kept_.forget_shelf(id);
        on_shelves_.run_again(id, used_notes / id, given);
      }
    }
    run(id, stop);
  }

  void resume() {
    const std::string id = rng_.pick(unfinished_.in_order(words_of)).first;
    resume_run(id, draw_stop());
  }

  // Resume (or Try again) of the unfinished run `id` from the jobs list.
  void resume_run(const std::string& id, const Stop& stop) {
    const json::Value& job = unfinished_.runs().at(id);
    trace_.step(std::string(job["state"] == "failed" ? "Try again" : "Resume") + " (" + words_of(job["settings"]) + "), " +
                stop_words(stop));
    arm_for(stop);
    life_.ok("resume_job", {{"dir", dir_.string()}, {"id", id}});
    run(id, stop);
  }

  void run(const std::string& id, const Stop& stop) {
    const std::map<std::uint32_t, Line> at_start = km_;
    drive(life_, services(), id, stop, trace_);
    quit_ = trace_.steps().back().find("[quit while the request was held]") != std::string::npos;
    // A batch asked before the stop goes on to its end: its answer is kept,
    // refused or lost by now.
    check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
          "a batch's billed call does not end", id);
    const bool lost_in_run = stop.until == Until::Lost && s_.gemini.losses.met();
    s_.gemini.losses.answer_all();
    if (lost_as_ == testing::Fate::Stall) engines::set_billed_limits_for_tests(std::nullopt);
    lost_as_.reset();
    after_pause_ = AfterPause::Answer;
    const jobs::Job job = jobs::Job::load(jobs::Job::path(dir_, id));
    trace_.note(ended_words(job));
    if (lost_in_run) check(tells_lost(job), "a paid answer lost in a run is not told lost at once", ended_words(job));
    // A shorter run whose Khmer file changed starts afresh, from the file as
    // it is as the step begins.
    if (job.settings != runs_[id].settings) runs_[id] = Run{job.settings, step_, at_start};
    if (job.state == jobs::JobState::Done) finished(job);
    after_step({id}, id, &job);
  }

  // What the step asked for `shelf` against what it told the user (`ran`:
  // the job it ran, as it ended): no request whose answer was lost and
  // untold is asked again, and a run tells lost only where such an answer
  // stood, which its telling settles.
  void billed_and_told(const std::vector<Asked>& asked, const std::string& shelf, const jobs::Job* ran) {
    std::set<std::string>& unknown = unknown_[shelf];
    for (const Asked& a : asked) {
      check(!unknown.count(a.request), "a paid answer that was lost is billed again before the user is told it is lost",
            shelf + ": " + a.request + " (" + a.how + ")");
      // An answer of the service's own (its work, or its refusal) settles the request.
      if (a.how.starts_with("lost"))
        unknown.insert(a.request);
      else
        unknown.erase(a.request);
    }
    if (ran && tells_lost(*ran))
      check(!unknown.empty(), "a run tells a paid answer lost that the service never lost", ended_words(*ran));
    // The next start tells a run's paid answer lost where its note stood at a quit.
    const bool quit = std::exchange(quit_, false);
    for (const auto& [id, job] : saved_jobs()) {
      if (quit && !unknown_[id].empty() && job.state != jobs::JobState::Done)
        check(tells_lost(job), "a paid answer whose fate was unknown at the quit is not told lost at the next start",
              id + ": " + ended_words(job));
      // Told in the job's saved record: only Try again asks it again.
      if (tells_lost(job)) unknown_[id].clear();
    }
  }

  // A cue's two suggestions; now and then the service makes one and loses
  // its answer (but by a stall, which the screen's wait outlasts), which the
  // answer tells at once, so asking again is the user's own.
  void alternatives() {
    const std::uint32_t n = rng_.pick(with_lines());
    std::optional<testing::Fate> lost;
    if (rng_.chance(1, 4)) lost = testing::kFates[rng_.below(std::size(testing::kFates) - 1)];
    trace_.step("Ask for other lines for cue " + std::to_string(n) + " (" + options_.words() + ")" +
                (lost ? std::string(", one answer lost (") + testing::fate_name(*lost) + ")" : ""));
    if (lost) s_.gemini.losses.lose_next(*lost);
    const Life::Said said =
        life_.call("translate_alternatives", {{"plan", options_.plan(dir_, "alternatives", {{n}})}, {"n", n}});
    check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
          "a suggestion's billed call does not end");
    const bool met = lost && s_.gemini.losses.met();
    s_.gemini.losses.answer_all();
    if (met) {
      check(!said.ok && paid::tells_a_loss(said.error), "a suggestion lost on the way is not told lost at once",
            said.ok ? said.value.dump() : said.error);
      trace_.note(said.error);
      after_step({}, "alternatives");
      unknown_["alternatives"].clear();  // told in the answer
      return;
    }
    if (said.ok) {
      const std::string km = km_.at(n).text;
      check(said.value["shorter"] == answer_for(asked(on_screen(), "shorter", n, km)) &&
                said.value["closer"] == answer_for(asked(on_screen(), "closer", n, km)),
            "the suggestions are not the service's answer for the cue as it is", said.value.dump());
    } else {
      check(said.error.find("was unusable") != std::string::npos, "a cue's suggestions are refused", said.error);
      trace_.note(said.error);
    }
    after_step({}, "alternatives");
  }

  void edit(const std::string& screen) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
    trace_.step("Edit cue " + std::to_string(n) + " on " + screen);
    write_line(screen, n);
    after_step({}, "");
  }

  // Types a new line for cue `n` on `screen`, as its editor saves it.
  void write_line(const std::string& screen, std::uint32_t n) {
    const std::string text =
        khmer_of("edit " + std::to_string(step_) + " " + std::to_string(n) + " " + std::to_string(trace_.seed()));
    if (screen == "Translate") {
      life_.ok("translate_save", {{"path", out_.string()}, {"edits", json::Value::array({{{"n", n}, {"text", text}, {"edited", true}}})}});
    } else {
      const json::Value view = life_.ok("voice_open", {{"dir", dir_.string()}});
      life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", view["draft"]}, {"texts", {{std::to_string(n), text}}}});
    }
    km_[n] = {text, step_, screen};
  }

  void change_options() {
    switch (rng_.below(4)) {
      case 0: {
        static const std::vector<std::string> styles = {"spoken", "formal", "literal"};
        options_.style = rng_.pick(styles);
        break;
      }
      case 1:
        options_.fit_length = !options_.fit_length;
        break;
      case 2:
        options_.whole_scene = !options_.whole_scene;
        break;
      default: {
        // Another Gemini model, chosen in Settings.
        json::Value settings = life_.ok("get_settings", json::Value::object());
        settings["gemini_model"] = settings["gemini_model"] == "gemini-3.8-flash" ? "gemini-3.8-pro" : "gemini-3.8-flash";
        model_ = settings["gemini_model"];
        trace_.step("Choose the model " + model_ + " in Settings");
        life_.ok("set_settings", {{"settings", settings}});
        return;
      }
    }
    trace_.step("Choose " + options_.words());
  }

  void change_glossary() {
    static const std::vector<json::Value> glossaries = {
        json::Value::object(), {{"river", "ទន្លេ"}}, {{"temple", "វត្ត"}}, {{"river", "ទន្លេ"}, {"temple", "វត្ត"}}};
    // Another glossary than the one saved: each save changes what some lines ask.
    std::vector<json::Value> others;
    std::copy_if(glossaries.begin(), glossaries.end(), std::back_inserter(others),
                 [&](const json::Value& g) { return g != glossary_; });
    const json::Value glossary = rng_.pick(others);
    trace_.step("Save the glossary " + glossary.dump());
    life_.ok("translate_save_glossary", {{"dir", dir_.string()}, {"glossary", glossary}});
    glossary_ = glossary;
  }

  // ---- the model -------------------------------------------------------------

  std::map<std::string, jobs::Job> saved_jobs() const {
    std::map<std::string, jobs::Job> out;
    for (jobs::Job& job : jobs::list(dir_)) out.emplace(job.id, std::move(job));
    return out;
  }

  std::vector<std::uint32_t> stale_cues() {
    const json::Value view = life_.ok("translate_open", {{"dir", dir_.string()}});
    if (view["doc"].is_null()) return {};
    return view["doc"]["stale"].get<std::vector<std::uint32_t>>();
  }

  std::vector<std::uint32_t> failed_cues() {
    std::vector<std::uint32_t> out;
    const json::Value view = life_.ok("translate_open", {{"dir", dir_.string()}});
    if (view["doc"].is_null()) return out;
    for (const json::Value& line : view["doc"]["lines"])
      if (!line["failed"].is_null()) out.push_back(line["n"]);
    return out;
  }

  // What run `job` wrote as it finished.
  void finished(const jobs::Job& job) {
    const Run& run = runs_.at(job.id);
    const json::Value& settings = job.settings;
    const std::string task = settings["task"];
    std::set<std::uint32_t> only;
    if (settings["only"].is_array())
      for (const json::Value& n : settings["only"]) only.insert(n.get<std::uint32_t>());
    if (task != "translate") {
      proposed(run, job);
      return;
    }
    for (std::uint32_t n = 1; n <= kCues; ++n) {
      if (!only.empty() && !only.count(n)) continue;
      const auto now = km_.find(n);
      const auto then = run.at_begin.find(n);
      const std::string text_now = now == km_.end() ? "" : now->second.text;
      const std::string text_then = then == run.at_begin.end() ? "" : then->second.text;
      if (text_now != text_then) continue;  // changed after the run began: it stays
      // The run's line; where the translator failed it, the line stays as
      // it was, no longer an edit: the run was asked to replace it.
      if (const auto km = answer_for(asked(settings, "translate", n, "")))
        km_[n] = {*km, step_, "run"};
      else if (now != km_.end())
        now->second.by = "run";
    }
    const manifest::Film film = manifest::Film::open(dir_);
    const auto record = film.manifest.files.find("film.km.srt");
    check(record != film.manifest.files.end() &&
              record->second.inputs == std::map<std::string, std::string>{{"film.en.srt", manifest::hash_file(source_)}},
          "a finished translation is not recorded as made from the source as it is");
  }

  // What shorter run `job` proposed as it finished, the file left as it
  // was: for each line it asked about that is still the line it asked
  // about, the rewrite of that line (but where the translator cannot do
  // one); for a line typed over since, nothing.
  void proposed(const Run& run, const jobs::Job& job) {
    const json::Value& settings = job.settings;
    const std::string task = settings["task"];
    std::map<std::uint32_t, std::string> want, got;
    std::set<std::uint32_t> changed;
    for (const auto& [n, then] : run.at_begin) {
      if (settings["only"].is_array() &&
          std::find(settings["only"].begin(), settings["only"].end(), json::Value(n)) == settings["only"].end())
        continue;
      const auto now = km_.find(n);
      if (now == km_.end() || now->second.text != then.text) {
        changed.insert(n);
        continue;
      }
      if (const auto km = answer_for(asked(settings, task, n, then.text))) want[n] = *km;
    }
    json::Value proposals = json::Value::object();
    try {
      proposals = json::parse(testing::read_text(translate::proposals_file(out_)));
    } catch (const std::exception&) {
      // No proposals file: nothing proposed.
    }
    for (const auto& [n, text] : proposals.items()) got[static_cast<std::uint32_t>(std::stoul(n))] = text;
    for (const auto& [n, text] : got) {
      const std::string said = std::to_string(n) + ": \"" + text + "\"";
      check(!changed.count(n), "a proposal rewrites a line typed over after its request was asked",
            said + " (the line is now \"" + (km_.count(n) ? km_.at(n).text : "") + "\")");
      const auto it = want.find(n);
      check(it != want.end(), "a proposal for a line the run did not ask about", said);
      check(it->second == text, "a proposal is not the rewrite of the line as it is",
            said + " where \"" + it->second + "\"");
    }
    for (const auto& [n, text] : want)
      check(got.count(n) > 0, "a line the run asked about, unchanged since, has no proposal",
            "cue " + std::to_string(n) + " (\"" + km_.at(n).text + "\")");
  }

  // Everything that must hold after a step that took on the jobs `took`,
  // whose billed requests were asked for `shelf`.
  void after_step(const std::set<std::string>& took, const std::string& shelf, const jobs::Job* ran = nullptr) {
    const std::vector<Asked> asked = s_.ledger.take();
    kept_.take(asked, shelf);
    billed_and_told(asked, shelf, ran);
    on_shelves_.check();
    check_file();
    check_plan();
    for (const auto& [n, line] : km_) said_[n].insert(line.text);
    unfinished_.check(life_, took, words_of);
  }

  // ---- a plan saved with a typed line, and a line put back -------------------

  // Types `text` for cue `n` on Voice, saved with the plan on screen; with
  // `move_plan`, "Speed up to" moved in the same save.
  void save_on_voice(std::uint32_t n, const std::string& text, bool move_plan) {
    json::Value draft = life_.ok("voice_open", {{"dir", dir_.string()}})["draft"];
    if (move_plan) draft["max_speed"] = draft["max_speed"].get<double>() < 1.2 ? 1.3 : 1.15;
    life_.ok("voice_save", {{"dir", dir_.string()}, {"draft", draft}, {"texts", {{std::to_string(n), text}}}});
    plan_ = draft;
    km_[n] = {text, step_, "Voice"};
  }

  void edit_with_plan() {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(rng_.below(kCues));
    trace_.step("Edit cue " + std::to_string(n) + " on Voice and move \"Speed up to\", in one save");
    const std::string text =
        khmer_of("plan " + std::to_string(step_) + " " + std::to_string(n) + " " + std::to_string(trace_.seed()));
    save_on_voice(n, text, true);
    after_step({}, "");
  }

  // The earlier lines of cue `n`: those it held before, but not now.
  std::vector<std::string> earlier_lines(std::uint32_t n) const {
    std::vector<std::string> out;
    const auto said = said_.find(n);
    const auto now = km_.find(n);
    if (said == said_.end()) return out;
    for (const std::string& text : said->second)
      if (!text.empty() && (now == km_.end() || text != now->second.text)) out.push_back(text);
    return out;
  }

  bool has_earlier_lines() const {
    return std::any_of(km_.begin(), km_.end(), [&](const auto& line) { return !earlier_lines(line.first).empty(); });
  }

  // Puts a cue's line back to a text it held before: typed on Translate, on
  // Voice (with "Speed up to" moved in the same save, or not), or by
  // "Retranslate this cue" where the service answers an earlier line.
  void put_back() {
    std::vector<std::uint32_t> cues, answered;
    for (const auto& [n, line] : km_) {
      const std::vector<std::string> earlier = earlier_lines(n);
      if (earlier.empty()) continue;
      cues.push_back(n);
      const auto answer = answer_for(asked(on_screen(), "translate", n, ""));
      if (answer && std::find(earlier.begin(), earlier.end(), *answer) != earlier.end()) answered.push_back(n);
    }
    const std::size_t how = rng_.weighted({1, 1, 1, answered.empty() ? 0u : 3u});
    if (how == 3) {
      const std::uint32_t n = rng_.pick(answered);
      start("translate", std::vector<std::uint32_t>{n}, "Put cue " + std::to_string(n) + " back: Retranslate this cue");
      return;
    }
    const std::uint32_t n = rng_.pick(cues);
    const std::string text = rng_.pick(earlier_lines(n));
    const std::string put = "Put cue " + std::to_string(n) + " back to an earlier line on ";
    if (how == 0) {
      trace_.step(put + "Translate");
      const json::Value edit = {{"n", n}, {"text", text}, {"edited", true}};
      life_.ok("translate_save", {{"path", out_.string()}, {"edits", json::Value::array({edit})}});
      km_[n] = {text, step_, "Translate"};
    } else {
      trace_.step(put + "Voice" + (how == 2 ? " and move \"Speed up to\", in one save" : ""));
      save_on_voice(n, text, how == 2);
    }
    after_step({}, "");
  }

  // Voice opens on the plan as last saved there, whatever became of the lines since.
  void check_plan() {
    if (!plan_) return;
    const json::Value shown = life_.ok("voice_open", {{"dir", dir_.string()}})["draft"];
    check(json::read<voice::Draft>(json::compact(shown)) == json::read<voice::Draft>(json::compact(*plan_)),
          "Voice does not open on the plan as last saved",
          "shows speed-up up to " + shown["max_speed"].dump() + " where " + (*plan_)["max_speed"].dump());
  }

  static void copy_notes(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return;
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }

  // The Khmer file holds the model's lines, and shows each edit as one.
  void check_file() {
    if (!fs::exists(out_)) {
      check(km_.empty(), "the Khmer file is gone");
      return;
    }
    std::map<std::uint32_t, std::string> file;
    for (srt::Cue& cue : srt::parse(testing::read_text(out_))) file[cue.n] = std::move(cue.text);
    for (std::uint32_t n = 1; n <= kCues; ++n) {
      const auto want = km_.find(n);
      const auto got = file.find(n);
      const std::string w = want == km_.end() ? "" : want->second.text;
      const std::string g = got == file.end() ? "" : got->second;
      if (w == g) continue;
      check(false, want != km_.end() && want->second.by != "run" ? "an edit is not kept" : "a Khmer line is not what the runs wrote",
            "cue " + std::to_string(n) + ": \"" + g + "\" where \"" + w + "\" (" +
                (want == km_.end() ? "none" : want->second.by + " at step " + std::to_string(want->second.step)) + ")");
    }
    const json::Value view = life_.ok("translate_open", {{"dir", dir_.string()}});
    for (const json::Value& line : view["doc"]["lines"]) {
      const auto it = km_.find(line["n"].get<std::uint32_t>());
      if (it == km_.end() || it->second.by == "run") continue;
      const bool marked = line["edited"] == true && line["failed"].is_null();
      check(marked, "an edited line does not show as edited", it->second.by + ": " + line.dump());
    }
  }

  Rng& rng_;
  Trace& trace_;
  Shared& s_;
  fs::path library_, dir_, source_, out_;
  Life life_;
  Options options_;
  std::string model_ = settings().gemini_model;  // chosen in Settings
  json::Value glossary_ = json::Value::object();  // as last saved
  std::size_t step_ = 0;
  std::map<std::uint32_t, Line> km_;  // the Khmer file's non-empty lines
  std::map<std::uint32_t, std::set<std::string>> said_;  // every line each cue has held
  std::optional<json::Value> plan_;  // the plan last saved on Voice
  std::map<std::uint32_t, std::string> english_;  // the source's cues
  std::map<std::string, Run> runs_;   // by job id
  std::string last_id_;               // the run the last start took on
  KeptAnswers kept_;
  ShelfFiles on_shelves_{dir_ / ".work" / "paid"};
  std::optional<testing::Fate> lost_as_;  // how this step's billed answer is lost, if it is
  // What the service does with a batch asked when the run paused.
  enum class AfterPause { Answer, Refuse, Lose };
  AfterPause after_pause_ = AfterPause::Answer;
  bool quit_ = false;  // the step quit the studio and started it again
  std::map<std::string, std::set<std::string>> unknown_;  // by shelf, the requests whose answers were lost and untold
  // What the English file and the voice timing hold is the inputs', not the user's request.
  UnfinishedRuns unfinished_{[](json::Value settings) {
                                settings.erase("input_hash");
                                settings.erase("rates");
                                return settings;
                              },
                              [](const json::Value& run, const json::Value& start) -> std::string {
                                if (run["only"] != start["only"])
                                  return "a run of other cues takes over an unfinished run's record";
                                return "a translation with other options takes over an unfinished one's record";
                              },
                              // Only the same work with other options replaces a run, saying so.
                              [](const json::Value& run, const json::Value& start) {
                                return run["task"] == start["task"] && run["only"] == start["only"];
                              }};
};

const Kind kTranslate{"translate", 2000, 150, 24, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class TranslateSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TranslateSequences, KeepWhatWasPaidForAndEveryEdit) { search(kTranslate, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, TranslateSequences, ::testing::Range<std::size_t>(0, kTranslate.shards));

const Kind kAfterReplaced{"translate after a replaced run", 3000, 40, 12,
                          [](Rng& rng, Trace& trace) { Sequence(rng, trace).play_after_a_replaced_run(); }};

class TranslateAfterReplacedSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TranslateAfterReplacedSequences, KeepWhatTheReplacedRunPaidFor) { search(kAfterReplaced, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, TranslateAfterReplacedSequences, ::testing::Range<std::size_t>(0, kAfterReplaced.shards));

}  // namespace
}  // namespace varnelle::sequences::translate_test
