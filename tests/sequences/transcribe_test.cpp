// Seeded random sequences of a user's steps on 2 Transcribe, against the
// stand-ins for AssemblyAI and Gemini: starts with the form as it stands or
// changed (the engine, the language, the speakers, a cue rule), pauses after
// a part, while a billed call is asked (its answer then kept, refused or
// lost) or while the service works on it, a service that refuses or loses
// an answer after the work, Resume, Try again, Run again, Start over, and
// quits. After every step: no billed request is asked again while its
// answer is kept, nor while its answer was lost and the user not told so;
// a run that lost an answer tells it at once; a run that finished made the
// transcript a clean run of its request makes, a paused or failed run is
// still there to resume, nothing is held in memory, and a note of a billed
// call as asked stands exactly while its answer's fate is unknown and
// untold; after a quit, the next start tells a job's paid answer lost
// exactly where such a note stood, and a job that was only paused stays
// paused. At the end every unfinished run resumes to "Finished", through a
// Try again where the resume told a loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/engines/billed.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/lasting.hpp"
#include "core/paid.hpp"
#include "core/jobs/run.hpp"
#include "core/library/hashes.hpp"
#include "core/library/manifest.hpp"
#include "core/media/probe.hpp"
#include "core/transcribe/job.hpp"
#include "core/transcribe/transcript.hpp"
#include "fakes/fake_program.hpp"
#include "sequences/life.hpp"
#include "sequences/model.hpp"
#include "sequences/search.hpp"
#include "sequences/speech_services.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::sequences::transcribe_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Transcribe screen's form.
struct Request {
  std::string engine = "assemblyai";  // or "gemini"
  json::Value language;               // null (detect), "en" or "fr"
  json::Value speakers;               // null or 2
  std::uint64_t max_chars = 42;

  json::Value req(const fs::path& dir) const {
    return {{"req",
             {{"dir", dir.string()},
              {"language", language},
              {"speakers", speakers},
              {"max_chars", max_chars},
              {"max_secs", 7},
              {"engine", engine},
              {"strip_music", false},
              {"confirmed_usd", 0.05}}}};
  }
  std::string words() const {
    return (engine == "gemini" ? "Gemini" : "AssemblyAI") + std::string(", ") +
           (language.is_null() ? "language detected" : "language " + language.get<std::string>()) +
           (speakers.is_null() ? "" : ", 2 speakers") + ", " + std::to_string(max_chars) + " characters a cue";
  }
  // The billed request a run of it makes.
  std::string billed() const {
    return engine == "gemini" ? gemini_request(language) : assemblyai_request(language, speakers);
  }
  // The request a job was made for, from its settings.
  static Request of(const json::Value& settings) {
    Request r;
    r.engine = settings["engine"].get<std::string>();
    r.language = settings["language"];
    r.speakers = settings["speakers"];
    r.max_chars = settings["rules"]["max_chars"].get<std::uint64_t>();
    return r;
  }
  std::string key() const { return req("").dump(); }
  bool operator==(const Request&) const = default;
};

// What every seed of a shard shares: the stand-ins, the film they hear, and
// what a clean run of each request makes.
struct Shared {
  Ledger ledger;
  AssemblyAiStandIn assemblyai{ledger};
  GeminiSpeechStandIn gemini{ledger};
  fakes::ScopedEnv no_replay{"VARNELLE_TRANSCRIBE_FIXTURE", std::nullopt};
  fs::path film = testing::temp_dir("template") / "film.mp4";
  std::map<std::string, std::pair<std::string, json::Value>> clean;  // request → transcript, its record's settings

  Shared() {
    EXPECT_TRUE(testing::make_video(film, 2));
    manifest::Film record{film.parent_path(), {}};
    record.manifest.title = "Film";
    record.manifest.stem = "film";
    record.manifest.source = "film.mp4";
    record.manifest.facts = ffmpeg::probe(film);
    record.save();
  }

  // A film folder of the library holding the film.
  fs::path film_folder(const fs::path& library) const {
    const fs::path dir = library / "Film";
    fs::create_directories(dir);
    for (const char* name : {"film.mp4", "film.json"}) fs::copy_file(film.parent_path() / name, dir / name);
    return dir;
  }

  // The transcript a clean run of `r` makes of the film, and the settings
  // film.json records it with; asked of the stand-ins without counting.
  const std::pair<std::string, json::Value>& clean_run(const Request& r) {
    const auto found = clean.find(r.key());
    if (found != clean.end()) return found->second;
    const fs::path dir = film_folder(testing::temp_dir("clean"));
    transcribe::Settings settings;
    settings.engine = r.engine == "gemini" ? engines::EngineChoice::gemini() : engines::EngineChoice::assemblyai();
    if (r.language.is_string()) settings.language = r.language.get<std::string>();
    if (r.speakers.is_number()) settings.speakers = r.speakers.get<std::uint8_t>();
    settings.rules = {r.max_chars, 7000};
    settings.out = {transcribe::Out::Kind::Stem, dir / "film"};
    ledger.quiet(true);
    std::stop_source never;
    const jobs::Job job =
        jobs::run(transcribe::job(dir / "film.mp4", settings), jobs::PauseSignal(never.get_token()), [](const jobs::Job&) {});
    ledger.quiet(false);
    EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
    const fs::path out = job.output.value_or(dir / "none");
    const manifest::Film made = manifest::Film::open(dir);
    const auto record = made.manifest.files.find(out.filename().string());
    return clean[r.key()] = std::pair<std::string, json::Value>{
               testing::read_text(out) + "\n--\n" + testing::read_text(transcribe::speakers_path(out)),
               record == made.manifest.files.end() ? json::Value() : record->second.settings};
  }
};

Shared& shared() {
  static Shared* one = new Shared;  // for the whole test process: its servers outlive every seed
  return *one;
}

std::string words_of(const json::Value& settings) { return Request::of(settings).words(); }

// One sequence: the film, the studio and what the model says must hold.
class Sequence {
 public:
  Sequence(Rng& rng, Trace& trace)
      : rng_(rng), trace_(trace), s_(shared()), library_(testing::temp_dir("library")),
        dir_(s_.film_folder(library_)), life_(library_, Settings::defaults()) {
    s_.ledger.take();
    life_.keys().set(keys::KeyId::AssemblyAi, "a-key");
    life_.keys().set(keys::KeyId::Gemini, "g-key");
    form_.engine = rng_.chance(1, 2) ? "gemini" : "assemblyai";
  }

  void play() {
    const std::size_t steps = 3 + rng_.below(5);
    for (std::size_t i = 0; i < steps; ++i) step();
    unfinished_.resume_each(life_, trace_, words_of, [this](const std::string& id) {
      id_ = id;
      run({Until::End});
      after_step({id}, true);
      if (const auto job = saved(); job && tells_lost(*job)) {
        trace_.step("Try again (" + Request::of(job->settings).words() + ") to the end");
        life_.ok("resume_job", {{"dir", dir_.string()}, {"id", id}});
        run({Until::End});
        after_step({id}, true);
      }
    });
  }

 private:
  // ---- the steps ---------------------------------------------------------

  void step() {
    const std::optional<jobs::Job> job = saved();
    const bool unfinished = job && job->state != jobs::JobState::Done;
    const bool done = job && job->state == jobs::JobState::Done;
    // start, change the form and start, resume / try again, run again, start over, quit
    const std::size_t what = rng_.weighted({3, 4, unfinished ? 5u : 0u, done ? 2u : 0u, unfinished ? 1u : 0u, 1});
    switch (what) {
      case 0:
        start("Start");
        break;
      case 1:
        change_form();
        start("Start");
        break;
      case 2:
        resume(*job);
        break;
      case 3:
        form_ = Request::of(job->settings);
        start("Run again");
        break;
      case 4:
        trace_.step("Start over (discard the " + std::string(jobs::state_name(job->state)) + " run)");
        life_.ok("discard_job", {{"dir", dir_.string()}, {"id", job->id}});
        after_step({job->id}, false);
        break;
      default:
        trace_.step("Quit the studio and start it again");
        quit_from_ = at_quit();
        life_.restart();
        after_step({}, false);
    }
  }

  void change_form() {
    switch (rng_.below(4)) {
      case 0:
        form_.engine = form_.engine == "gemini" ? "assemblyai" : "gemini";
        break;
      case 1: {
        static const std::vector<json::Value> languages = {json::Value(), json::Value("en"), json::Value("fr")};
        form_.language = rng_.pick(languages);
        break;
      }
      case 2:
        form_.speakers = form_.speakers.is_null() ? json::Value(2) : json::Value();
        break;
      default:
        form_.max_chars = form_.max_chars == 42 ? 30 : 42;
    }
  }

  Stop draw_stop() {
    switch (rng_.weighted({4, 2, 2, 2, 1, 2, 1})) {
      case 0: return {Until::End};
      case 1: return {Until::AfterPart, 1 + static_cast<int>(rng_.below(2))};
      case 2: return {Until::InCall};
      case 3: return {Until::Working};
      case 4: return {Until::Refused};
      case 5: return {Until::Lost};
      default: return {Until::QuitInCall};
    }
  }

  // Where the step stops, in words. A pause while a billed request is
  // asked: the service then answers it (its work begun), or, drawn one time
  // in three each, answers it with an error of its own, nothing made, or
  // does the work and loses its answer, the run paused meanwhile. A lost
  // answer is lost in one of the ways a network loses one.
  Stop draw_stop_and_answer(std::string& words) {
    const Stop stop = draw_stop();
    const std::size_t after_pause = stop.until == Until::InCall ? rng_.below(3) : 0;
    refused_after_pause_ = after_pause == 1;
    words = stop.words() + (refused_after_pause_ ? ", which the service then refuses (busy)" : "");
    lost_as_.reset();
    if (stop.until == Until::Lost || after_pause == 2) {
      lost_as_ = testing::kFates[rng_.below(std::size(testing::kFates))];
      words += after_pause == 2 ? std::string(", whose answer the service then loses (") + testing::fate_name(*lost_as_) + ")"
                                : std::string(" (") + testing::fate_name(*lost_as_) + ")";
    }
    return stop;
  }

  // Arms the services for `stop`, before the command that starts or resumes a run.
  void arm_for(const Stop& stop) {
    arm(life_, services(), stop);
    if (!lost_as_) return;
    s_.assemblyai.losses.lose_next(*lost_as_);
    s_.gemini.losses.lose_next(*lost_as_);
    // A stall ends at the billed call's limit, made short here.
    if (*lost_as_ == testing::Fate::Stall)
      engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
  }

  Services services() {
    Services services{{&s_.assemblyai.gate, &s_.gemini.gate}, !refused_after_pause_};
    services.working = [this](bool on) {
      s_.assemblyai.working_polls = 0;
      s_.gemini.begun = 0;
      s_.assemblyai.working = on;
      s_.gemini.working = on;
    };
    services.at_work = [this] { return s_.assemblyai.working_polls > 0 || s_.gemini.begun > 0; };
    return services;
  }

  void start(const std::string& how) {
    std::string words;
    const Stop stop = draw_stop_and_answer(words);
    trace_.step(how + " (" + form_.words() + "), " + words);
    const std::optional<jobs::Job> before = saved();
    arm_for(stop);
    const json::Value job = life_.ok("start_transcribe", form_.req(dir_));
    id_ = job["id"];
    run(stop);
    // What the start did to a finished record: a run of the same request
    // again forgets what that run used; the rest of the shelf stays.
    if (before && before->state == jobs::JobState::Done && Request::of(before->settings) == form_)
      kept_.forget(id_, form_.billed());
    after_step({id_}, true);
  }

  void resume(const jobs::Job& job) {
    std::string words;
    const Stop stop = draw_stop_and_answer(words);
    const bool failed = job.state == jobs::JobState::Failed;
    trace_.step(std::string(failed ? "Try again" : "Resume") + " (" + Request::of(job.settings).words() + "), " +
                words);
    arm_for(stop);
    life_.ok("resume_job", {{"dir", dir_.string()}, {"id", job.id}});
    run(stop);
    after_step({job.id}, true);
  }

  void run(const Stop& stop) {
    if (stop.until == Until::QuitInCall) quit_from_ = at_quit(id_);
    drive(life_, services(), id_, stop, trace_);
    // A run that asked nothing billed ran to its end: no quit came.
    if (stop.until == Until::QuitInCall &&
        trace_.steps().back().find("[quit while the request was held]") == std::string::npos)
      quit_from_.reset();
    refused_after_pause_ = false;
    lost_in_run_ = stop.until == Until::Lost && (s_.assemblyai.losses.met() || s_.gemini.losses.met());
    if (lost_as_) {
      s_.assemblyai.losses.answer_all();
      s_.gemini.losses.answer_all();
      engines::set_billed_limits_for_tests(std::nullopt);
      lost_as_.reset();
    }
    if (const auto job = saved()) {
      trace_.note(ended_words(*job));
    }
  }

  // ---- the model and its checks --------------------------------------------

  std::optional<jobs::Job> saved() const {
    if (id_.empty()) return std::nullopt;
    try {
      return jobs::Job::load(jobs::Job::path(dir_, id_));
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // Everything that must hold after a step that took on the jobs `took`
  // (`ran`: it ran one).
  void after_step(const std::set<std::string>& took, bool ran) {
    // Every billed call of the step has ended, and the services recorded it.
    check(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + testing::hang_bound()),
          "a billed call does not end", id_);
    const std::vector<Asked> asked = s_.ledger.take();
    kept_.take(asked, id_);
    for (const Asked& a : asked) {
      check(!unknown_[id_].count(a.request), "a paid answer that was lost is billed again before the user is told it is lost",
            id_ + ": " + a.request + " (" + a.how + ")");
      // An answer of the service's own (its work, or its refusal) settles
      // the request; one that never came leaves its fate unknown.
      if (a.how.starts_with("lost"))
        unknown_[id_].insert(a.request);
      else
        unknown_[id_].erase(a.request);
    }
    if (quit_from_) told_at_start(*std::exchange(quit_from_, std::nullopt));
    const std::optional<jobs::Job> job = saved();
    if (std::exchange(lost_in_run_, false))
      check(job && tells_lost(*job), "a paid answer lost in a run is not told lost at once",
            job ? ended_words(*job) : "no job");
    // Told in the job's saved record: its note goes, and only Try again asks
    // it again. The record tells the loss of the service it names; a loss of
    // another service's, left by an earlier run of other settings, is still
    // untold, and its note stands.
    if (job && tells_lost(*job))
      std::erase_if(unknown_[id_], [&](const std::string& request) {
        return job->error->find(request.substr(0, request.find(' ')) + "'s ") != std::string::npos;
      });
    if (ran && job && job->state == jobs::JobState::Done) check_made(*job);
    unfinished_.check(life_, took, words_of);
    check_notes();
  }

  // A job as the studio quit: its state, where it is known, and whether it
  // told a paid answer lost already.
  struct AtQuit {
    std::optional<std::string> state;
    bool told = false;
  };

  static bool tells_lost(const json::Value& job) {
    return job["state"] == "failed" && job["error"].is_string() && paid::tells_a_loss(job["error"].get<std::string>());
  }
  static bool tells_lost(const jobs::Job& job) {
    return job.state == jobs::JobState::Failed && job.error && paid::tells_a_loss(*job.error);
  }

  // The jobs as they stand before a quit; `running`, the one this step
  // runs, whose state at the quit is not known here.
  std::map<std::string, AtQuit> at_quit(const std::string& running = {}) {
    std::map<std::string, AtQuit> out;
    for (const json::Value& job : life_.jobs()) {
      const std::string id = job["id"];
      if (id == running)
        out[id] = {};  // running: it tells nothing then
      else
        out[id] = {job["state"].get<std::string>(), tells_lost(job)};
    }
    return out;
  }

  // Every job's shelf notes as asked (and not answered) exactly the billed
  // requests whose fate is unknown: a call that the service answered, with
  // its work or with an error of its own, leaves no note behind.
  void check_notes() {
    for (const auto& [id, shelf] : jobs::Job::shelves(dir_)) {
      std::string named;
      for (const paid::Shelf::Lost& l : shelf.lost()) named += (named.empty() ? "" : "; ") + l.what;
      const std::set<std::string>& unknown = unknown_[id];
      std::string asked;
      for (const std::string& r : unknown) asked += (asked.empty() ? "" : "; ") + r;
      check(shelf.lost().size() == unknown.size(),
            unknown.empty() ? "a note of a billed call stands though the service answered it"
                            : "a billed call whose answer never came leaves no note",
            id + " notes: " + (named.empty() ? "none" : named) + "; answers never come: " + (asked.empty() ? "none" : asked));
    }
  }

  // The next start tells a paid answer lost on an unfinished job exactly
  // where its note stood at the quit, or where it told it already, and a
  // job only paused stays paused. A finished job is left as it is: a note
  // of another request it ran before stays on its shelf.
  void told_at_start(const std::map<std::string, AtQuit>& was) {
    for (const json::Value& job : life_.jobs()) {
      const std::string id = job["id"];
      const std::string error = job["error"].is_string() ? job["error"].get<std::string>() : "";
      const bool told = tells_lost(job);
      const bool lost = !unknown_[id].empty() && job["state"] != "done";
      const AtQuit before = was.count(id) ? was.at(id) : AtQuit{};
      const std::string then = before.state.value_or("unknown");
      check(told == (lost || before.told),
            lost ? "a paid answer whose fate was unknown at the quit is not told lost at the next start"
                 : "the next start tells a paid answer lost that the service never made",
            id + " was " + then + ", now " + job["state"].get<std::string>() + ": " + error);
      if (!lost && before.state)
        check(job["state"] == *before.state || (job["state"] == "paused" && *before.state == "running"),
              "the next start changes a job that lost nothing", id + " was " + then + ", now " + job["state"].dump());
      if (lost) unknown_[id].clear();  // told, and its notes forgotten
    }
  }

  // A finished run made what a clean run of its request makes.
  void check_made(const jobs::Job& job) {
    const Request r = Request::of(job.settings);
    const auto& [made, settings] = s_.clean_run(r);
    check(job.output.has_value(), "a finished run names no output");
    const fs::path out = *job.output;
    check(testing::read_text(out) + "\n--\n" + testing::read_text(transcribe::speakers_path(out)) == made,
          "a finished transcript is not what a clean run of its request makes", out.string());
    const manifest::Film film = manifest::Film::open(dir_);
    const auto record = film.manifest.files.find(out.filename().string());
    check(record != film.manifest.files.end(), "a finished transcript is not recorded", out.string());
    check(record->second.settings == settings, "a finished transcript is recorded with other settings",
          record->second.settings.dump() + " for " + settings.dump());
    check(record->second.inputs == std::map<std::string, std::string>{{"film.mp4", manifest::hash_file(dir_ / "film.mp4")}},
          "a finished transcript is recorded from other inputs");
  }

  Rng& rng_;
  Trace& trace_;
  Shared& s_;
  fs::path library_;
  fs::path dir_;
  Life life_;
  Request form_;
  std::string id_;
  KeptAnswers kept_;
  // The step quit the studio: the jobs as it quit.
  std::optional<std::map<std::string, AtQuit>> quit_from_;
  bool refused_after_pause_ = false;  // this step's pause in a billed call is followed by the service's refusal
  bool lost_in_run_ = false;          // this step's run itself met a billed answer lost
  std::optional<testing::Fate> lost_as_;  // how this step's billed answer is lost, if it is
  std::map<std::string, std::set<std::string>> unknown_;  // by job, the billed requests whose answer never came
  UnfinishedRuns unfinished_{[](json::Value settings) { return settings; },
                             [](const json::Value& run, const json::Value& start) -> std::string {
                               if (run["engine"] != start["engine"])
                                 return "a transcription with another engine takes over an unfinished one's record";
                               return "a transcription with another language, speaker count or cue rule takes over "
                                      "an unfinished one's record";
                             }};
};

const Kind kTranscribe{"transcribe", 1000, 78, 20, [](Rng& rng, Trace& trace) { Sequence(rng, trace).play(); }};

class TranscribeSequences : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TranscribeSequences, KeepWhatWasPaidForAndMakeWhatIsAsked) { search(kTranscribe, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shards, TranscribeSequences, ::testing::Range<std::size_t>(0, kTranscribe.shards));

}  // namespace
}  // namespace varnelle::sequences::transcribe_test
