// The full dub through chain_run, on a generated film with the test engines
// (the English replay, the Khmer replay, test tones) and the real ffmpeg:
// its states as the page receives them, the step jobs, stops for costs,
// pauses, restarts, and a step already running from its own screen.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/chain/prepare.hpp"
#include "core/chain/task.hpp"
#include "core/jobs/hold.hpp"
#include "core/sweep.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/voice_service.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/other_holder.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"
#include "support/host.hpp"
#include "support/bounds.hpp"

namespace varnelle::commands {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::read_text;
using testing::write_text;

// Two speakers, three turns, in the speech engine's reply form.
const char* kReplay = R"({"language_code":"eng","words":[
{"text":"Where","type":"word","start":0.2,"end":0.5,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"is","type":"word","start":0.5,"end":0.7,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"the","type":"word","start":0.7,"end":0.9,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"boat?","type":"word","start":0.9,"end":1.3,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"At","type":"word","start":1.8,"end":2.0,"speaker_id":"speaker_1"},{"text":" ","type":"spacing"},
{"text":"the","type":"word","start":2.0,"end":2.2,"speaker_id":"speaker_1"},{"text":" ","type":"spacing"},
{"text":"harbour.","type":"word","start":2.2,"end":2.8,"speaker_id":"speaker_1"},{"text":" ","type":"spacing"},
{"text":"Thank","type":"word","start":3.1,"end":3.4,"speaker_id":"speaker_0"},{"text":" ","type":"spacing"},
{"text":"you.","type":"word","start":3.4,"end":3.8,"speaker_id":"speaker_0"}]})";
const char* kKhmer = R"({"1":"ទូកនៅឯណា?","2":"នៅកំពង់ផែ។","3":"អរគុណ។"})";

// A film made by create_film from a generated four-second video, with the
// test engines chosen through their variables (each may be left out).
struct Dub {
  testing::Studio studio;
  fs::path media = testing::temp_dir("media");
  std::optional<ScopedEnv> replay, khmer, tones;
  ScopedEnv no_delay{"VARNELLE_FIXTURE_DELAY_MS", std::nullopt};
  std::string dir;
  std::string stem;

  explicit Dub(bool transcribe_replay = true, bool voice_tones = true) {
    write_text(media / "replay.json", kReplay);
    write_text(media / "khmer.json", kKhmer);
    replay.emplace("VARNELLE_TRANSCRIBE_FIXTURE",
                   transcribe_replay ? std::optional<std::string>((media / "replay.json").string()) : std::nullopt);
    khmer.emplace("VARNELLE_TRANSLATE_FIXTURE", (media / "khmer.json").string());
    tones.emplace("VARNELLE_VOICE_FIXTURE", voice_tones ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_TRUE(testing::make_video(media / "Sea Song.mp4", 4.0));
    dir = studio.ok("create_film", {{"path", (media / "Sea Song.mp4").string()}})["dir"].get<std::string>();
    stem = manifest::Film::open(dir).manifest.stem;
  }

  json::Value run(const json::Value& answer = nullptr, const std::string& folder = "") {
    return studio.ok("chain_run", {{"dir", folder.empty() ? dir : folder}, {"answer", answer}});
  }
  // Waits until the film's task has ended.
  void finish() {
    testing::within(testing::hang_bound(), [&] { return !studio.chains.contains(dir); });
    EXPECT_FALSE(studio.chains.contains(dir));
  }
  // "running transcribe", "check_speakers", "stopped" (null), as an event tells it.
  static std::string state_of(const std::string& payload) {
    const json::Value chain = json::parse(payload)["chain"];
    if (chain.is_null()) return "stopped";
    const json::Value& s = chain["state"];
    return s["state"].get<std::string>() + (s.contains("step") ? " " + s["step"].get<std::string>() : "");
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& payload : studio.shell.payloads("chain://state")) {
      EXPECT_EQ(json::parse(payload)["dir"], dir);
      out.push_back(state_of(payload));
    }
    return out;
  }
  bool wait_state(const std::string& state) {
    return studio.shell.wait_for(
        [&](const testing::FakeShell::Event& e) { return e.name == "chain://state" && state_of(e.payload) == state; },
        testing::hang_bound());
  }
  json::Value chain_file() const { return json::parse(read_text(fs::path(dir) / ".work/chain.json")); }
  std::string job_id(chain::Step step) const {
    chain::Engines engines{engines::EngineChoice::fixture("/r"), translator::TranslatorChoice::fixture("/k"),
                           voice::VoiceChoice::fixture()};
    return chain::prepare(manifest::Film::open(dir), step, engines, Settings::defaults()).id;
  }
  // The transcription step, and its job saved as another studio's start
  // from the Transcribe screen leaves it while it runs.
  std::pair<chain::Prepared, jobs::Job> transcribing_elsewhere() {
    const Settings settings = Settings::load(studio.shell.config_dir());
    chain::Prepared step = chain::prepare(manifest::Film::open(dir), chain::Step::Transcribe,
                                          chain::engines(studio.app, settings), settings);
    jobs::Job job = step.make();
    job.state = jobs::JobState::Running;
    job.save();
    return {std::move(step), std::move(job)};
  }
  std::vector<std::string> job_tools() {
    std::vector<std::string> out;
    for (const auto& job : studio.ok("list_jobs", json::Value::object()))
      if (job["dir"] == dir) out.push_back(job["tool"].get<std::string>() + " " + job["state"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ChainRun, TakesAFilmToItsDubbedExportThroughTheSpeakerCheck) {
  Dub dub;
  EXPECT_TRUE(dub.run().is_null());
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running transcribe", "check_speakers"}));
  EXPECT_TRUE(fs::exists(fs::path(dub.dir) / (dub.stem + ".en.srt")));

  EXPECT_TRUE(dub.run({{"answer", "speakers_checked"}}).is_null());
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running transcribe", "check_speakers", "running translate",
                                                    "running voice", "running combine", "done"}));
  EXPECT_TRUE(fs::exists(fs::path(dub.dir) / (dub.stem + ".km.mp4")));
  // Every event carries the chain as saved.
  EXPECT_EQ(json::parse(dub.studio.shell.payloads("chain://state").back())["chain"], dub.chain_file());
  EXPECT_EQ(dub.job_tools(),
            (std::vector<std::string>{"combine done", "transcribe done", "translate done", "voice done"}));

  // Everything current: a new run settles done again at once.
  dub.run();
  dub.finish();
  EXPECT_EQ(dub.states().back(), "done");
  EXPECT_EQ(dub.states().size(), 7u);
}

TEST(ChainRun, ContinuesAtItsStepAfterTheAppClosedMidStep) {
  Dub dub;
  dub.run();
  dub.finish();
  chain::answer(dub.dir, {chain::Answer::Kind::SpeakersChecked});
  // The app closed while translating: the job and the chain said running.
  const chain::Engines engines = chain::engines(dub.studio.app, Settings::defaults());
  jobs::Job job = chain::prepare(manifest::Film::open(dub.dir), chain::Step::Translate, engines, Settings::defaults())
                      .make();
  job.state = jobs::JobState::Running;
  job.save();
  chain::Chain crashed = *chain::load(dub.dir);
  crashed.state = chain::Running{chain::Step::Translate};
  chain::save(dub.dir, crashed);

  sweep_library(dub.studio.app);
  EXPECT_EQ(dub.chain_file()["state"], json::parse(R"({"state":"paused","step":"translate"})"));

  dub.run();
  dub.finish();
  EXPECT_EQ(dub.states().back(), "done");
  const jobs::Job resumed = jobs::Job::load(jobs::Job::path(dub.dir, job.id));
  EXPECT_EQ(resumed.state, jobs::JobState::Done);
  EXPECT_EQ(resumed.created_at, job.created_at);
  EXPECT_TRUE(std::any_of(resumed.log_lines.begin(), resumed.log_lines.end(),
                          [](const jobs::LogLine& l) { return l.text == "Paused: the app closed while this was running"; }));
}

TEST(ChainRun, ResumesAVoiceJobStoppedBetweenItsTrackAndItsLastSave) {
  Dub dub;
  dub.run();
  dub.finish();
  // A folder where the voice-timing file goes: the voice job stops right
  // after its track was renamed into place, before its records and last save.
  const fs::path blocker = fs::path(dub.dir) / (dub.stem + ".km.voice-timing.json");
  write_text(blocker / "in the way", "");
  dub.run({{"answer", "speakers_checked"}});
  dub.finish();
  ASSERT_EQ(dub.states().back(), "failed voice");
  ASSERT_TRUE(fs::exists(fs::path(dub.dir) / (dub.stem + ".km.wav")));

  // As a kill at that moment leaves it: the job and the chain said running,
  // and the next start's sweep paused both.
  const std::string id = dub.job_id(chain::Step::Voice);
  jobs::Job stopped = jobs::Job::load(jobs::Job::path(dub.dir, id));
  stopped.state = jobs::JobState::Running;
  stopped.error.reset();
  stopped.save();
  chain::Chain crashed = *chain::load(dub.dir);
  crashed.state = chain::Running{chain::Step::Voice};
  chain::save(dub.dir, crashed);
  fs::remove_all(blocker);
  sweep_library(dub.studio.app);

  const std::size_t before = dub.states().size();
  dub.run();
  dub.finish();
  const std::vector<std::string> states = dub.states();
  EXPECT_EQ(std::vector<std::string>(states.begin() + static_cast<std::ptrdiff_t>(before), states.end()),
            (std::vector<std::string>{"running voice", "running combine", "done"}));
  const jobs::Job resumed = jobs::Job::load(jobs::Job::path(dub.dir, id));
  EXPECT_EQ(resumed.state, jobs::JobState::Done);
  EXPECT_EQ(resumed.created_at, stopped.created_at);  // the same job, resumed
  EXPECT_EQ(dub.job_tools(),
            (std::vector<std::string>{"combine done", "transcribe done", "translate done", "voice done"}));
  const manifest::Film film = manifest::Film::open(dub.dir);
  for (const std::string& name : {dub.stem + ".km.wav", dub.stem + ".km.voice-timing.json"})
    EXPECT_EQ(film.manifest.files.count(name), 1u) << name;
}

TEST(ChainRun, OneTaskPerFilmAndItsStepPausesLikeAnyJob) {
  Dub dub;
  ScopedEnv slow("VARNELLE_FIXTURE_DELAY_MS", "20000");
  dub.run();
  ASSERT_TRUE(dub.wait_state("running transcribe"));
  // A second call, the folder spelt with a trailing separator: its answer is
  // written, and no second task starts.
  EXPECT_TRUE(dub.run({{"answer", "speakers_checked"}}, dub.dir + "/").is_null());
  EXPECT_TRUE(dub.chain_file()["speakers_checked"].get<bool>());

  const std::string id = dub.job_id(chain::Step::Transcribe);
  dub.studio.wait_state(id, "running");
  EXPECT_EQ(dub.job_tools(), std::vector<std::string>{"transcribe running"});
  EXPECT_TRUE(dub.studio.ok("pause_job", {{"id", id}}).is_null());
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running transcribe", "paused transcribe"}))
      << dub.chain_file().dump();
  EXPECT_EQ(dub.job_tools(), std::vector<std::string>{"transcribe paused"});
}

TEST(ChainRun, WaitsForAStepJobStartedFromItsOwnScreen) {
  Dub dub;
  ScopedEnv slow("VARNELLE_FIXTURE_DELAY_MS", "1500");
  const json::Value started = dub.studio.ok(
      "start_transcribe", {{"req", {{"dir", dub.dir}, {"max_chars", 84}, {"max_secs", 6}}}});
  EXPECT_EQ(started["id"], dub.job_id(chain::Step::Transcribe));
  dub.run();
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running transcribe", "check_speakers"}));
  EXPECT_EQ(dub.job_tools(), std::vector<std::string>{"transcribe done"});
}

TEST(ChainRun, AFullDubOrAStepJobThatAnotherStudioRunsIsNeverRunHere) {
  Dub dub;
  {
    testing::OtherHolder other(chain::hold_file(dub.dir));
    EXPECT_EQ(dub.studio.error("chain_run", {{"dir", dub.dir}, {"answer", nullptr}}), chain::kRunsElsewhere);
    EXPECT_FALSE(dub.studio.chains.contains(dub.dir));
    EXPECT_TRUE(dub.studio.shell.payloads("chain://state").empty());
    EXPECT_TRUE(dub.studio.app.running.jobs().empty());
  }

  // A step's job that another studio runs from its own screen is waited for,
  // and its end read from its record, as one started from this studio's.
  auto [step, theirs] = dub.transcribing_elsewhere();
  std::optional<testing::OtherHolder> other(std::in_place, jobs::hold_file(step.dir, step.id));
  int made = 0, waits = 0;
  step.make = [&] {
    ++made;
    return theirs;
  };
  const jobs::Job ended = chain::run_step(dub.studio.app, step, [] { return true; },
                                          [&](std::chrono::milliseconds, std::stop_token) {
                                            if (waits++ > 0) return;
                                            theirs.state = jobs::JobState::Done;
                                            theirs.save();
                                            other->kill();
                                          });
  EXPECT_EQ(made, 0);
  EXPECT_GE(waits, 1);
  EXPECT_EQ(ended.state, jobs::JobState::Done);
  EXPECT_FALSE(fs::exists(fs::path(dub.dir) / (dub.stem + ".en.srt")));  // not transcribed here
}

// Another film's job of the same id, running in this studio, is not this
// film's step: the full dub runs its own step instead of waiting for it.
TEST(ChainRun, AStepRunsWhileAnotherFilmsJobOfTheSameIdRuns) {
  Dub dub;
  const Settings settings = Settings::load(dub.studio.shell.config_dir());
  chain::Prepared step = chain::prepare(manifest::Film::open(dub.dir), chain::Step::Transcribe,
                                        chain::engines(dub.studio.app, settings), settings);
  const fs::path other = testing::temp_dir("Other");
  std::stop_source theirs;
  ASSERT_TRUE(dub.studio.app.running.add({other, step.id}, theirs));
  int waits = 0;
  const jobs::Job ended = chain::run_step(dub.studio.app, step, [] { return true; },
                                          [&](std::chrono::milliseconds, std::stop_token) {
                                            if (waits++ == 0) dub.studio.app.running.remove({other, step.id});
                                          });
  EXPECT_EQ(waits, 0) << "waited for the other film's job";
  EXPECT_EQ(ended.state, jobs::JobState::Done);
  EXPECT_TRUE(fs::exists(fs::path(dub.dir) / (dub.stem + ".en.srt")));
  EXPECT_FALSE(theirs.stop_requested());
  dub.studio.app.running.remove({other, step.id});
}

TEST(ChainRun, AWaitForAStepAnotherStudioRunsEndsAtAPauseAndAtTheQuit) {
  Dub dub;
  auto [step, theirs] = dub.transcribing_elsewhere();
  testing::OtherHolder other(jobs::hold_file(step.dir, step.id));

  // Paused from this studio's page: the full dub stops waiting and pauses there.
  dub.run();
  ASSERT_TRUE(dub.wait_state("running transcribe"));
  dub.studio.ok("pause_job", {{"id", step.id}});
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running transcribe", "paused transcribe"}))
      << dub.chain_file().dump();

  // Quitting while it waits ends the wait at once.
  const auto again = std::chrono::steady_clock::now();
  dub.run();
  ASSERT_TRUE(dub.studio.shell.wait_for(
      [&](const testing::FakeShell::Event& e) {
        return e.at >= again && e.name == "chain://state" && Dub::state_of(e.payload) == "running transcribe";
      },
      testing::hang_bound()));
  auto quit = std::async(std::launch::async, [&] { return dub.studio.running.close(); });
  const bool prompt = quit.wait_for(testing::scaled(std::chrono::seconds(20))) == std::future_status::ready;
  if (!prompt) other.kill();  // lets the quit end, so the test fails rather than hangs
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(quit.get());
  EXPECT_EQ(dub.chain_file()["state"]["state"], "paused") << dub.chain_file().dump();
  EXPECT_EQ(dub.chain_file()["state"]["step"], "transcribe");
  EXPECT_EQ(jobs::Job::load(jobs::Job::path(step.dir, step.id)).state, jobs::JobState::Running);  // theirs, untouched
  EXPECT_FALSE(fs::exists(fs::path(dub.dir) / (dub.stem + ".en.srt")));
}

TEST(ChainRun, StopsForAPaidTranscriptionAndSendsNothing) {
  Dub dub(false);
  dub.run();
  dub.finish();
  ASSERT_EQ(dub.states(), std::vector<std::string>{"confirm_cost transcribe"});
  const json::Value cost = dub.chain_file()["state"]["cost"];
  EXPECT_EQ(cost["sends"], "0 MB of sound from " + manifest::Film::open(dub.dir).manifest.source.value() +
                               " to the transcription engine");
  EXPECT_EQ(cost["basis"],
            "0.00 hours of sound at the listed $0.20 (read 2026-11-20) per hour. Your own plan may differ.");
  EXPECT_GT(cost["usd"].get<double>(), 0);
  EXPECT_FALSE(fs::exists(fs::path(dub.dir) / ".work/jobs"));
}

// A film with its transcript and Khmer subtitles in place, voiced by Kiri TTS
// (the fake service) under the no-ask limit given.
struct KiriDub : Dub {
  fakes::VoiceService kiri{"/audio/speech"};
  ScopedEnv url{"VARNELLE_KIRI_URL", kiri.url()};

  explicit KiriDub(double dont_ask_under) : Dub(true, false) {
    Settings settings = Settings::defaults();
    settings.voice_engine = "kiri";
    settings.dont_ask_under_usd = dont_ask_under;
    settings.save(studio.shell.config_dir());
    write_text(fs::path(dir) / (stem + ".en.srt"),
               "1\n00:00:00,200 --> 00:00:01,300\n[S1] Where is the boat?\n\n"
               "2\n00:00:01,800 --> 00:00:02,800\n[S2] At the harbour.\n");
    write_text(fs::path(dir) / (stem + ".km.srt"),
               "1\n00:00:00,200 --> 00:00:01,300\n[S1] ទូក?\n\n2\n00:00:01,800 --> 00:00:02,800\n[S2] ផែ។\n");
  }
};

TEST(ChainRun, StopsForAPaidVoicingUntilTheAmountIsConfirmed) {
  KiriDub dub(0);
  dub.run({{"answer", "speakers_checked"}});
  dub.finish();
  ASSERT_EQ(dub.states(), std::vector<std::string>{"confirm_cost voice"});
  const json::Value cost = dub.chain_file()["state"]["cost"];
  EXPECT_EQ(cost["sends"], "2 lines of " + dub.stem + ".km.srt to Kiri TTS");
  EXPECT_EQ(dub.kiri.answered(), 0u);

  dub.run({{"answer", "confirm"}, {"step", "voice"}, {"usd", cost["usd"]}});
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"confirm_cost voice", "running voice", "running combine", "done"}));
  EXPECT_EQ(dub.kiri.answered(), 2u);
  EXPECT_TRUE(dub.chain_file()["confirmed_usd"].empty());
}

TEST(ChainRun, AStepOfAStoppedDubIsNeverRun) {
  KiriDub dub(1);
  const Settings settings = Settings::load(dub.studio.shell.config_dir());
  const chain::Prepared voice = chain::prepare(manifest::Film::open(dub.dir), chain::Step::Voice,
                                               chain::engines(dub.studio.app, settings), settings);
  // The chain's save found chain.json deleted: the job as made is given back unrun.
  const jobs::Job left = chain::run_step(dub.studio.app, voice, [] { return false; });
  EXPECT_EQ(left.state, jobs::JobState::Queued);
  EXPECT_FALSE(dub.studio.app.running.has({voice.dir, voice.id}));
  EXPECT_EQ(dub.kiri.answered(), 0u);
}

TEST(ChainRun, AQuoteUnderTheNoAskLimitRunsUnasked) {
  KiriDub dub(1);
  dub.run({{"answer", "speakers_checked"}});
  dub.finish();
  EXPECT_EQ(dub.states(), (std::vector<std::string>{"running voice", "running combine", "done"}));
  EXPECT_EQ(dub.kiri.answered(), 2u);
}

TEST(ChainRun, StopAndFailuresOutsideTheTask) {
  Dub dub;
  // Stop without a chain: the page is told, nothing starts.
  EXPECT_TRUE(dub.run({{"answer", "stop"}}).is_null());
  EXPECT_EQ(dub.studio.shell.payloads("chain://state"),
            std::vector<std::string>{R"({"dir":")" + dub.dir + R"(","chain":null})"});
  EXPECT_FALSE(dub.studio.chains.contains(dub.dir));

  // Without a configuration folder the answer is kept and no task starts.
  dub.studio.shell.no_config = true;
  EXPECT_EQ(dub.studio.error("chain_run", {{"dir", dub.dir}, {"answer", {{"answer", "speakers_checked"}}}}),
            "unknown path");
  EXPECT_TRUE(dub.chain_file()["speakers_checked"].get<bool>());
  EXPECT_FALSE(dub.studio.chains.contains(dub.dir));
  EXPECT_EQ(dub.studio.shell.payloads("chain://state").size(), 1u);

  EXPECT_NE(dub.studio.error("chain_run", {{"dir", dub.dir}, {"answer", {{"answer", "later"}}}}), "");
}

TEST(ChainRun, AFolderWithoutAFilmEndsWithOneLineAndNothingSaved) {
  testing::Studio studio;
  const fs::path dir = testing::temp_dir("not a film");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(studio.ok("chain_run", {{"dir", dir.string()}}).is_null());
  testing::within(testing::hang_bound(), [&] { return !studio.chains.contains(dir); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("full dub of " + dir.string() + ": ", 0), 0u) << err;
  EXPECT_FALSE(studio.chains.contains(dir));
  EXPECT_TRUE(studio.shell.payloads("chain://state").empty());
  EXPECT_FALSE(fs::exists(dir / ".work"));
}

}  // namespace
}  // namespace varnelle::commands
