// What a transcription is billed for is kept on its job's shelf under the
// key of the request it answers: a full disk loses nothing, a kept answer
// serves only its own request, a rebuild keeps what the service is making,
// and nothing kept is ever moved. Real films and ffmpeg, the real job loop,
// and stand-ins for AssemblyAI and Gemini on 127.0.0.1 that count what they
// are asked.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "core/engines/billed.hpp"
#include "core/library/hashes.hpp"
#include "core/jobs/control.hpp"
#include "core/keys.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/lasting.hpp"
#include "core/jobs/running.hpp"
#include "core/transcribe/job.hpp"
#include "fakes/assemblyai_service.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/gemini_stt_service.hpp"
#include "fakes/http_server.hpp"
#include "fakes/scribe_service.hpp"
#include "support/disk_calls.hpp"
#include "support/file_limit.hpp"
#include "support/kept.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "support/bounds.hpp"

namespace varnelle::transcribe::paid_test {
namespace {
namespace fs = std::filesystem;
using engines::EngineChoice;
using fakes::ScopedEnv;

constexpr const char* kReused = "Using the engine reply saved earlier. Nothing was uploaded again.";

// A film folder with a real film, and the settings of its transcription.
struct Film {
  fs::path dir = testing::temp_dir("Film");
  fs::path media = dir / "film.mp4";

  Film() { EXPECT_TRUE(testing::make_video(media, 0.3)); }
  // Silence of `seconds` as FLAC: long, and small.
  explicit Film(int seconds) : media(dir / "film.flac") {
    EXPECT_TRUE(testing::make_media(
        {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", std::to_string(seconds), media.string()}));
  }
  Settings settings(EngineChoice engine, std::optional<std::string> language = std::nullopt,
                    std::uint64_t max_chars = 42) const {
    return {engine, std::move(language), std::nullopt, false, {max_chars, 7000}, {Out::Kind::Stem, dir / "film"}};
  }
};

// Runs `job` from where it stands until it ends, or until `pause` is requested.
void run(jobs::Job& job, const std::stop_source& pause = {}) {
  Parts parts(job);
  jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()), [](const jobs::Job&) {});
}

// Pauses the job whose shelf is `shelf` once Gemini's answer to a piece's
// interaction is kept there as begun: the run then waits 5 s before it asks
// about it again, and the pause ends that wait.
class PauseOnceBegun {
 public:
  PauseOnceBegun(fs::path shelf, std::stop_source pause)
      : watch_([shelf = std::move(shelf), pause](std::stop_token done) mutable {
          while (!done.stop_requested()) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(shelf, ec))
              if (entry.path().filename().string().ends_with("-begun.json")) {
                pause.request_stop();
                return;
              }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}

 private:
  std::jthread watch_;
};

// Runs only the extraction, so that the runs under a file limit never run it.
void extract(jobs::Job& job) {
  std::stop_source pause;
  Parts parts(job);
  jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
    if (j.parts_done == 1) pause.request_stop();
  });
  ASSERT_EQ(job.parts_done, 1u) << job.error.value_or("");
}

bool logged(const jobs::Job& job, std::string_view line) {
  return std::any_of(job.log_lines.begin(), job.log_lines.end(), [&](const jobs::LogLine& l) { return l.text == line; });
}

std::string ending(const jobs::Job& job) {
  return std::string(jobs::state_name(job.state)) + ": " + job.error.value_or("");
}

// The disk fills as an answer arrives: the job fails saying that the answer
// is held, and the next run of the same request in this process saves it and
// sends nothing. The runs go on while files may not grow past 16 KB; each
// answer that meets it here is about 40 KB.
TEST(TranscribePaid, AnAnswerTheDiskRefusesIsHeldAndTheResumeSendsNothing) {
  const std::string held =
      " could not be saved: File too large (os error 27). It is held until a resume saves it, so it is not paid for "
      "again: free some space and resume before quitting the studio.";
  struct Case {
    const char* name;
    fakes::AssemblyAiService::Padded assemblyai;  // Nothing: Gemini, with a padded piece
    std::string what;
  };
  const Case cases[] = {
      {"the engine's reply", fakes::AssemblyAiService::Padded::Reply, "The engine's reply"},
      {"AssemblyAI's transcript id", fakes::AssemblyAiService::Padded::Transcript, "AssemblyAI's transcript id"},
      {"a finished piece of Gemini", fakes::AssemblyAiService::Padded::Nothing, "Gemini's transcript of part 1 of 1"},
  };
  for (const auto& c : cases) {
    fakes::AssemblyAiService assemblyai;
    assemblyai.padded = c.assemblyai;
    fakes::GeminiSttService gemini;
    gemini.padded = true;
    const bool on_gemini = c.assemblyai == fakes::AssemblyAiService::Padded::Nothing;
    Film film;
    const Settings settings = film.settings(on_gemini ? EngineChoice::gemini() : EngineChoice::assemblyai());
    jobs::Job job = transcribe::job(film.media, settings);
    extract(job);

    const std::string said = testing::answer_within(16 * 1024, [&](const std::function<void()>& room) {
      run(job);
      const std::string first = ending(job);
      room();
      jobs::Job again = transcribe::job(film.media, settings);  // the same request, started again
      run(again);
      return first + "\n" + ending(again) + (logged(again, kReused) ? " reused" : "");
    });
    const std::string reused = c.assemblyai == fakes::AssemblyAiService::Padded::Reply ? " reused" : "";
    EXPECT_EQ(said, "failed: " + c.what + held + "\ndone: " + reused) << c.name;
    if (on_gemini) {
      EXPECT_EQ(gemini.uploads, 1) << c.name;
      EXPECT_EQ(gemini.asked_for("https://files.example/p1"), 1) << c.name;
    } else {
      EXPECT_EQ(assemblyai.uploads, 1) << c.name;
      EXPECT_EQ(assemblyai.requests, 1) << c.name;
      EXPECT_EQ(assemblyai.polls, 1) << c.name;  // the reply held was not asked for again
    }
    EXPECT_TRUE(fs::exists(film.dir / "film.en.srt")) << c.name;
  }
}

// "Start over" once the engine's reply is kept, on disk or held since the
// disk refused it: the same request takes that reply and sends nothing;
// another spoken language sends the sound for it, and the kept reply is not
// taken for its answer.
TEST(TranscribePaid, AfterStartOverAKeptReplyAnswersOnlyItsOwnRequest) {
  struct Case {
    const char* name;
    bool held;  // else paused once the reply is on disk
    std::optional<std::string> language;
    std::string said;
    int sent;  // uploads, transcript requests and polls: one for each language
  };
  const Case cases[] = {
      {"on disk, the same request", false, std::nullopt, "paused\ndone:  reused", 1},
      {"held, the same request", true, std::nullopt, "failed\ndone:  reused", 1},
      // Start over empties the work folder, where the free upload is noted.
      {"held, another language", true, "fr", "failed\ndone: ", 2},
  };
  for (const Case& c : cases) {
    fakes::AssemblyAiService service;
    if (c.held) service.padded = fakes::AssemblyAiService::Padded::Reply;
    Film film;
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    extract(job);
    const auto start_over = [&] {
      jobs::Running running;
      jobs::discard(running, film.dir, job.id);
      jobs::Job again = transcribe::job(film.media, film.settings(EngineChoice::assemblyai(), c.language));
      run(again);
      return ending(again) + (logged(again, kReused) ? " reused" : "");
    };

    std::string said;
    if (c.held) {
      said = testing::answer_within(16 * 1024, [&](const std::function<void()>& room) {
        run(job);
        const std::string first = std::string(jobs::state_name(job.state));
        room();
        return first + "\n" + start_over();
      });
    } else {
      std::stop_source pause;
      Parts parts(job);
      jobs::drive(parts, job, jobs::PauseSignal(pause.get_token()), [&](const jobs::Job& j) {
        if (j.parts_done == 2) pause.request_stop();
      });
      said = std::string(jobs::state_name(job.state)) + "\n" + start_over();
    }
    EXPECT_EQ(said, c.said) << c.name;
    EXPECT_EQ(service.uploads, c.sent) << c.name;
    EXPECT_EQ(service.requests, c.sent) << c.name;
    EXPECT_EQ(service.polls, c.sent) << c.name;
    EXPECT_TRUE(fs::exists(film.dir / fmt::format("film.{}.srt", c.language.value_or("en")))) << c.name;
  }
}

// Paused while the service works, a cue rule (which the service never sees)
// changed, and started again: the job is rebuilt, and what the service was
// billed for and is making is used, not asked for again.
TEST(TranscribePaid, ARebuildForAChangedCueRuleKeepsWhatTheServiceIsMaking) {
  {
    fakes::AssemblyAiService service;
    Film film;
    std::stop_source pause;
    service.answer("processing");
    service.on_poll = [&] { pause.request_stop(); };
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    run(job, pause);
    ASSERT_EQ(job.state, jobs::JobState::Paused) << job.error.value_or("");
    ASSERT_EQ(job.parts_done, 1u);

    service.on_poll = [] {};
    service.answer("completed");
    job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai(), std::nullopt, 30));
    EXPECT_EQ(job.parts_done, 0u);  // rebuilt
    run(job);
    EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
    EXPECT_EQ(service.uploads, 1);
    EXPECT_EQ(service.requests, 1);  // one transcript, billed once
  }
  {
    // Two pieces: the first finished, the second in progress at the pause.
    fakes::GeminiSttService service;
    const Film film(1501);
    std::stop_source pause;
    service.holds = [&](const std::string& uri) { return uri == "https://files.example/p2"; };
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::gemini()));
    {
      const PauseOnceBegun paused(job.shelf().dir(), pause);
      run(job, pause);
    }
    ASSERT_EQ(job.state, jobs::JobState::Paused) << job.error.value_or("");
    ASSERT_EQ(service.asked_for("https://files.example/p2"), 1);

    service.holds = [](const std::string&) { return false; };
    job = transcribe::job(film.media, film.settings(EngineChoice::gemini(), std::nullopt, 30));
    EXPECT_EQ(job.parts_done, 0u);
    run(job);
    EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
    // The finished piece is neither uploaded nor asked again; the one in
    // progress is waited for again, not uploaded or asked for a second time.
    EXPECT_EQ(service.uploads, 2);
    EXPECT_EQ(service.asked_for("https://files.example/p1"), 1);
    EXPECT_EQ(service.asked_for("https://files.example/p2"), 1);
  }
}

// Paused while Gemini works on a piece, then resumed: the interaction begun
// is asked about and waited for, not begun a second time, unless Gemini says
// it has ended without a transcript or no longer has it.
// Paused while the service begins the paid work, before its answer has
// come back: the request runs on to its answer, which is kept, and the
// resume waits for it and asks nothing again.
TEST(TranscribePaid, APauseWhileTheServiceBeginsThePaidWorkKeepsWhatItBegins) {
  const auto pause_now = [](std::stop_source& pause) {
    pause.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the run has let go of the request
  };
  {
    fakes::AssemblyAiService service;
    const Film film;
    std::stop_source pause;
    service.on_request = [&] { pause_now(pause); };
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    run(job, pause);
    ASSERT_EQ(job.state, jobs::JobState::Paused) << job.error.value_or("");
    run(job);
    EXPECT_EQ(ending(job), "done: ");
    EXPECT_EQ(service.requests, 1);  // one transcript, billed once
  }
  {
    fakes::GeminiSttService service;
    const Film film;
    std::stop_source pause;
    service.holds = [](const std::string&) { return true; };
    service.on_ask = [&] { pause_now(pause); };
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::gemini()));
    run(job, pause);
    ASSERT_EQ(job.state, jobs::JobState::Paused) << job.error.value_or("");
    service.holds = [](const std::string&) { return false; };
    run(job);
    EXPECT_EQ(ending(job), "done: ");
    EXPECT_EQ(service.asked_for("https://files.example/p1"), 1);
    EXPECT_EQ(service.looks, 1);  // the interaction it began, looked at
  }
}

// Paused (a close does the same) while the service takes a billed request
// in hand, which it then answers with an error of its own: nothing was
// made, so nothing was billed or lost. The call's note goes with that
// answer, the next start finds the job paused as it was left, and Resume
// asks once more and finishes.
TEST(TranscribePaid, AnErrorTheServiceAnswersAfterAPauseLeavesTheJobPaused) {
  for (const bool on_gemini : {false, true}) {
    const char* name = on_gemini ? "Gemini" : "AssemblyAI";
    fakes::AssemblyAiService assemblyai;
    fakes::GeminiSttService gemini;
    const Film film;
    std::stop_source pause;
    const auto pause_now = [&] {
      pause.request_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the run has let go of the request
    };
    assemblyai.on_request = pause_now;
    gemini.on_ask = pause_now;
    assemblyai.errs = 500;
    gemini.errs = 500;
    const Settings settings = film.settings(on_gemini ? EngineChoice::gemini() : EngineChoice::assemblyai());
    jobs::Job job = transcribe::job(film.media, settings);
    run(job, pause);
    ASSERT_EQ(job.state, jobs::JobState::Paused) << name << ": " << job.error.value_or("");
    ASSERT_TRUE(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + varnelle::testing::hang_bound()));

    jobs::mark_interrupted(film.dir);  // the next start
    EXPECT_EQ(ending(jobs::Job::load(jobs::Job::path(film.dir, job.id))), "paused: ") << name;

    assemblyai.on_request = [] {};
    gemini.on_ask = [] {};
    assemblyai.errs = 0;
    gemini.errs = 0;
    jobs::Job again = transcribe::job(film.media, settings);  // Resume
    run(again);
    EXPECT_EQ(ending(again), "done: ") << name;
    EXPECT_EQ(on_gemini ? gemini.asked_for("https://files.example/p1") : assemblyai.requests.load(), 2) << name;
  }
}

// Each engine that bills a transcript, with what its loss is told by: the
// stand-ins, the job's settings for it, and how many requests it billed.
struct Billing {
  const char* name;
  EngineChoice engine;
  const char* what;
};
const Billing kBilling[] = {
    {"AssemblyAI", EngineChoice::assemblyai(), "AssemblyAI's transcript id"},
    {"Gemini", EngineChoice::gemini(), "Gemini's interaction for part 1 of 1"},
    {"Scribe", EngineChoice::scribe(), "Scribe's transcript"},
};

struct Services {
  fakes::AssemblyAiService assemblyai;
  fakes::GeminiSttService gemini;
  fakes::ScribeService scribe;
  Services() { keys::shared().set(keys::KeyId::ElevenLabs, "k"); }

  void lose_after_work(const Billing& b, testing::Fate fate) {
    if (b.engine == EngineChoice::assemblyai()) assemblyai.server.fail_after_work("POST", "/transcript", fate);
    if (b.engine == EngineChoice::gemini()) gemini.server.fail_after_work("POST", "/v1beta/interactions", fate);
    if (b.engine == EngineChoice::scribe()) scribe.server.fail_after_work("POST", "/speech-to-text", fate);
  }
  int billed(const Billing& b) {
    if (b.engine == EngineChoice::assemblyai()) return assemblyai.requests;
    if (b.engine == EngineChoice::gemini()) return gemini.asked_for("https://files.example/p1");
    return scribe.requests;
  }
};

std::string lost_words(const Billing& b, std::string_view why) {
  return fmt::format("failed: {} was paid for, but {}, so it is lost. Try again to ask for it again; it is billed "
                     "again.",
                     b.what, why);
}

// The service does the billed work, and its answer then fails as a network
// fails: a gateway's 502 or 504 page in its place, the connection closed
// before a byte, the answer cut midway, a stall past the limit. Whether it
// was billed is unknown, so the run that lost it says at once that it was
// paid for and is lost, and that asking again bills again; the call's note
// goes once that record is saved, and the next start leaves it as it is.
// Only Try again asks once more, and finishes.
TEST(TranscribePaid, AnAnswerLostAfterTheWorkIsToldLostAtOnce) {
  engines::set_billed_limits_for_tests(http::Limits{std::nullopt, std::chrono::milliseconds(300)});
  for (const Billing& b : kBilling)
    for (const testing::Fate fate : testing::kFates) {
      const std::string name = std::string(b.name) + ", " + testing::fate_name(fate);
      Services services;
      services.lose_after_work(b, fate);
      const Film film;
      const Settings settings = film.settings(b.engine);
      jobs::Job job = transcribe::job(film.media, settings);
      run(job);
      const std::string told = ending(job);
      EXPECT_TRUE(told.starts_with(fmt::format("failed: {} was paid for, but {}", b.what, testing::why_lost_as(fate))) &&
                  told.ends_with(", so it is lost. Try again to ask for it again; it is billed again."))
          << name << ": " << told;
      EXPECT_EQ(ending(jobs::Job::load(jobs::Job::path(film.dir, job.id))), told) << name << ": saved so";
      EXPECT_TRUE(paid::Shelf(job.shelf().dir()).lost().empty()) << name << ": told, so its note goes";

      jobs::mark_interrupted(film.dir);  // the next start
      EXPECT_EQ(ending(jobs::Job::load(jobs::Job::path(film.dir, job.id))), told) << name;

      jobs::Job again = transcribe::job(film.media, settings);  // Try again
      run(again);
      EXPECT_EQ(ending(again), "done: ") << name;
      EXPECT_EQ(services.billed(b), 2) << name;
    }
  engines::set_billed_limits_for_tests(std::nullopt);
}

// A billed answer is lost while the run is paused (a close does the same),
// so its note stands and nobody has been told. A Resume in the same studio
// tells the loss and asks nothing; so does one after a start whose sweep
// could not save the record that tells it (a full disk, or one refused
// write), once there is room. Only Try again then asks once more.
TEST(TranscribePaid, AResumeThatFindsAPaidAnswerLostTellsItBeforeAskingAgain) {
  for (const Billing& b : kBilling)
    for (const bool restart : {false, true}) {
      const std::string name = std::string(b.name) + (restart ? ", a start that cannot save" : ", the same studio");
      Services services;
      const Film film;
      std::stop_source pause;
      const auto pause_now = [&] {
        pause.request_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the run has let go of the request
      };
      services.assemblyai.on_request = pause_now;
      services.gemini.on_ask = pause_now;
      services.scribe.on_request = pause_now;
      services.lose_after_work(b, testing::Fate::BadGateway);
      const Settings settings = film.settings(b.engine);
      jobs::Job job = transcribe::job(film.media, settings);
      run(job, pause);
      ASSERT_EQ(job.state, jobs::JobState::Paused) << name << ": " << job.error.value_or("");
      ASSERT_TRUE(jobs::wait_for_lasting_calls(std::chrono::steady_clock::now() + varnelle::testing::hang_bound()));
      ASSERT_EQ(paid::Shelf(job.shelf().dir()).lost().size(), 1u) << name;
      services.assemblyai.on_request = [] {};
      services.gemini.on_ask = [] {};
      services.scribe.on_request = [] {};

      if (restart) {
        // The record's temporary file cannot be made: the sweep cannot save.
        const fs::path blocker = jobs::Job::path(film.dir, job.id).replace_extension("tmp~");
        fs::create_directories(blocker / "x");
        jobs::mark_interrupted(film.dir);
        EXPECT_EQ(ending(jobs::Job::load(jobs::Job::path(film.dir, job.id))), "paused: ") << name;
        EXPECT_EQ(paid::Shelf(job.shelf().dir()).lost().size(), 1u) << name << ": untold, so the note stays";
        fs::remove_all(blocker);  // room again
      }
      jobs::Job resumed = transcribe::job(film.media, settings);  // Resume
      run(resumed);
      EXPECT_EQ(ending(resumed), lost_words(b, "its answer was never saved")) << name;
      EXPECT_EQ(services.billed(b), 1) << name << ": nothing asked again before the loss is told";
      EXPECT_TRUE(paid::Shelf(job.shelf().dir()).lost().empty()) << name;

      jobs::Job again = transcribe::job(film.media, settings);  // Try again
      run(again);
      EXPECT_EQ(ending(again), "done: ") << name;
      EXPECT_EQ(services.billed(b), 2) << name;
    }
}

TEST(TranscribePaid, AResumeWaitsForTheInteractionGeminiBegan) {
  struct Case {
    const char* name;
    std::string found;  // what the look at the begun interaction finds
    std::string after;  // how the resumed run ends, and one more resume of it
    int interactions;
  };
  const Case cases[] = {
      {"still at work, or done by now", "completed", "done", 1},
      {"no longer known to Gemini", "gone", "done", 2},
      {"ended without a transcript", "failed",
       "failed: Gemini could not transcribe part 1 of 1 (\"failed\"). Resume to try again.\ndone", 2},
  };
  for (const Case& c : cases) {
    fakes::GeminiSttService service;
    const Film film;
    std::stop_source pause;
    service.holds = [](const std::string&) { return true; };
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::gemini()));
    {
      const PauseOnceBegun paused(job.shelf().dir(), pause);
      run(job, pause);
    }
    ASSERT_EQ(job.state, jobs::JobState::Paused) << c.name << ": " << job.error.value_or("");
    ASSERT_EQ(service.asked_for("https://files.example/p1"), 1) << c.name;

    service.holds = [](const std::string&) { return false; };
    service.found = c.found;
    job = transcribe::job(film.media, film.settings(EngineChoice::gemini()));  // Resume: the same request
    ASSERT_EQ(job.parts_done, 1u) << c.name;
    run(job);
    std::string after = ending(job);
    if (job.state != jobs::JobState::Done) {
      run(job);
      after += "\n" + ending(job);
    }
    EXPECT_EQ(after, c.after == "done" ? "done: " : c.after + ": ") << c.name;
    EXPECT_EQ(service.asked_for("https://files.example/p1"), c.interactions) << c.name;
    EXPECT_EQ(service.looks, 1) << c.name;
    EXPECT_EQ(service.uploads, 1) << c.name;  // its upload is noted in the work folder
    EXPECT_TRUE(fs::exists(film.dir / "film.en.srt")) << c.name;
  }
}

// An AssemblyAI run stopped once its transcript was billed; the same film
// then transcribed with Gemini to the end; then AssemblyAI with the first
// settings again. The Gemini run says what it replaced, its finish forgets
// only what it used, and AssemblyAI is not billed a second time.
TEST(TranscribePaid, AFinishedRunOfAnotherEngineLeavesAStoppedRunItsTranscript) {
  for (const bool failed : {false, true}) {
    fakes::AssemblyAiService assemblyai;
    fakes::GeminiSttService gemini;
    Film film;
    std::stop_source pause;
    assemblyai.answer("processing");
    if (failed)
      assemblyai.on_poll = [] { throw std::runtime_error("down"); };  // the service answers 500
    else
      assemblyai.on_poll = [&] { pause.request_stop(); };
    jobs::Job first = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    run(first, pause);
    ASSERT_EQ(first.state, failed ? jobs::JobState::Failed : jobs::JobState::Paused) << first.error.value_or("");
    assemblyai.on_poll = [] {};
    assemblyai.answer("completed");

    jobs::Job other = transcribe::job(film.media, film.settings(EngineChoice::gemini()));
    EXPECT_EQ(other.log_lines.empty() ? "" : other.log_lines.front().text,
              fmt::format("Replaces the {} run of this job, which had engine \"assemblyai\". What it paid for is kept: "
                          "started again with those settings, it asks for nothing it already has.",
                          failed ? "failed" : "paused"));
    run(other);
    ASSERT_EQ(other.state, jobs::JobState::Done) << other.error.value_or("");

    jobs::Job again = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    run(again);
    EXPECT_EQ(again.state, jobs::JobState::Done) << again.error.value_or("");
    EXPECT_EQ(assemblyai.requests, 1) << failed;  // one transcript, billed once
    EXPECT_EQ(assemblyai.uploads, 1) << failed;
    EXPECT_EQ(gemini.asked_for("https://files.example/p1"), 1) << failed;
  }
}

// The files under `root` that hold exactly `bytes`.
std::vector<fs::path> holding(const fs::path& root, const std::string& bytes) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file() && entry.file_size() == bytes.size() && testing::read_file(entry.path()) == bytes)
      found.push_back(entry.path());
  return found;
}

ino_t inode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "Try again" after the engine heard Khmer: the run that names the spoken
// language reads the reply kept for the run without one, where it lies. It
// is never renamed, so no crash at any moment can lose it.
TEST(TranscribePaid, TryAgainAfterKhmerWasHeardReadsTheReplyWhereItLies) {
  fakes::AssemblyAiService service;
  service.answer("completed", "km");
  Film film;
  jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
  run(job);
  ASSERT_EQ(job.state, jobs::JobState::Failed);
  EXPECT_EQ(job.error.value_or("").rfind("The engine heard Khmer (km), but film.km.srt holds", 0), 0u);
  const std::vector<fs::path> kept = holding(film.dir / ".work", service.poll_answer());
  ASSERT_EQ(kept.size(), 1u);
  const fs::path reply = kept.front();
  const ino_t was = inode(reply);

  testing::DiskCalls disk;
  jobs::Job english = transcribe::job(film.media, film.settings(EngineChoice::assemblyai(), "en"));
  run(english);
  EXPECT_EQ(english.state, jobs::JobState::Done) << english.error.value_or("");
  EXPECT_EQ(english.output, film.dir / "film.en.srt");
  EXPECT_TRUE(logged(english, kReused));
  for (const testing::DiskCall& call : disk.calls())
    EXPECT_FALSE(call.kind == testing::DiskCall::Kind::Rename && (call.path == reply || call.to == reply))
        << call.path << " → " << call.to;
  EXPECT_EQ(inode(reply), was);
  EXPECT_EQ(testing::read_file(reply), service.poll_answer());
  EXPECT_EQ(service.uploads, 1);
  EXPECT_EQ(service.requests, 1);
}

// A job an earlier version of the studio left unfinished, its reply kept in
// the work folder as "reply.json" with what it answers in "reply.key" (24 hex
// digits of the request), or as "reply-<key>.json" for another request: the
// reply that answers the request is taken onto the shelf and used; one that
// answers another is left alone.
TEST(TranscribePaid, AReplyAnEarlierVersionKeptInTheWorkFolderIsUsed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // "{key}": the request's key as those versions made it
    bool reused;
  };
  const Case cases[] = {
      {"with its key", {{"reply.json", "REPLY"}, {"reply.key", "{key}"}}, true},
      {"without a key", {{"reply.json", "REPLY"}}, true},
      {"waiting under its key", {{"reply-{key}.json", "REPLY"}}, true},
      {"for another request", {{"reply.json", "REPLY"}, {"reply.key", "0123456789abcdef01234567"}}, false},
  };
  for (const auto& c : cases) {
    fakes::AssemblyAiService service;
    Film film;
    jobs::Job job = transcribe::job(film.media, film.settings(EngineChoice::assemblyai()));
    extract(job);
    const json::Value asked = {{"engine", "assemblyai"},
                               {"input", manifest::hash_file(film.media)},
                               {"language", nullptr},
                               {"speakers", nullptr},
                               {"strip_music", false}};
    const std::string key = digest::sha256_hex(json::compact(asked)).substr(0, 24);
    const auto with_key = [&](std::string text) {
      if (const auto at = text.find("{key}"); at != std::string::npos) text.replace(at, 5, key);
      return text;
    };
    for (const auto& [name, text] : c.files)
      testing::write_text(job.work_dir() / with_key(name), with_key(text == "REPLY" ? service.poll_answer() : text));
    run(job);
    EXPECT_EQ(job.state, jobs::JobState::Done) << c.name << ": " << job.error.value_or("");
    EXPECT_EQ(logged(job, kReused), c.reused) << c.name;
    EXPECT_EQ(service.requests, c.reused ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace varnelle::transcribe::paid_test
