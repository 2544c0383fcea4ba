// The full-dub loop with a stand-in for running step jobs: how each way a
// step's job ends is settled, the cost gate, and a chain that cannot be saved.
#include "core/chain/advance.hpp"

#include <gtest/gtest.h>

#include "support/stand_in_film.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::chain {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

fs::path make_film() { return testing::stand_in_film().dir; }

// Transcription is free (the test replay), so it is never quoted.
const Engines kFree{engines::EngineChoice::fixture("/replay.json"), translator::TranslatorChoice::fixture("/k.json"),
                    voice::VoiceChoice::fixture()};

// Keeps just the state out of the chain's JSON, so that comparisons do not depend on updated_at,
// which save stamps with a new value.
std::string state_text(const Chain& c) {
  return json::compact(json::Ordered(c)["state"]);
}

// No case writes film.en.srt, so the chain cannot get past transcribe: the page hears "running"
// and then one closing state. A job handed back still queued settles as paused, just as a paused
// one does.
TEST(ChainAdvance, SettlesHowTheStepsJobEnded) {
  struct Case {
    const char* name;
    std::function<jobs::Job(const Prepared&)> ends;
    std::vector<std::string> states;  // as notified
  };
  auto ended = [](jobs::JobState state, std::optional<std::string> error = {}) {
    return [state, error](const Prepared& p) {
      jobs::Job job;
      job.id = p.id;
      job.state = state;
      job.error = error;
      return job;
    };
  };
  const std::string running = R"({"state":"running","step":"transcribe"})";
  // Done alone is not believed. The step's file must be there as well, or the same step would be
  // found pending again, so the first case ends as failed with kStillPending.
  const Case cases[] = {
      {"done, yet its file is still missing", ended(jobs::JobState::Done),
       {running, std::string(R"({"state":"failed","step":"transcribe","error":")") + kStillPending + "\"}"}},
      {"failed without a text", ended(jobs::JobState::Failed),
       {running, R"({"state":"failed","step":"transcribe","error":""})"}},
      {"failed", ended(jobs::JobState::Failed, "Scribe v2 failed."),
       {running, R"({"state":"failed","step":"transcribe","error":"Scribe v2 failed."})"}},
      {"paused", ended(jobs::JobState::Paused), {running, R"({"state":"paused","step":"transcribe"})"}},
      {"still queued", ended(jobs::JobState::Queued), {running, R"({"state":"paused","step":"transcribe"})"}},
  };
  for (const auto& c : cases) {
    const fs::path dir = make_film();
    std::vector<std::string> seen;
    const Notify notify = [&](const Chain& chain) { seen.push_back(state_text(chain)); };
    const RunStep run = [&](const Prepared& p, const std::function<bool()>& running_now) {
      // This call is what brings the "running" notice. A runner that throws before making it, as
      // in the next test, leaves the failed state as the sole notice.
      running_now();
      return c.ends(p);
    };
    const std::optional<Chain> last = advance(dir, kFree, Settings::defaults(), notify, run);
    EXPECT_EQ(seen, c.states) << c.name;
    // The optional is empty when the chain was stopped, so it has to be checked before it is
    // dereferenced below.
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(state_text(*last), c.states.back()) << c.name;
  }
}

TEST(ChainAdvance, AFailedMakerFailsTheStepWithoutRunning) {
  const fs::path dir = make_film();
  std::vector<std::string> seen;
  const std::optional<Chain> last = advance(
      dir, kFree, Settings::defaults(), [&](const Chain& c) { seen.push_back(state_text(c)); },
      [](const Prepared&, const std::function<bool()>&) -> jobs::Job {
        // Thrown before the running callback is used, so no "running" state is heard. The
        // exception does not leave advance: its message becomes the error of the failed step.
        throw Error::message("The job has no input file.");
      });
  EXPECT_EQ(seen, std::vector<std::string>{R"({"state":"failed","step":"transcribe","error":"The job has no input file."})"});
  ASSERT_TRUE(last);
  EXPECT_EQ(state_text(*last), seen.back());
}

// Neither run writes the transcript, so even the Done job leaves its step failed as still pending.
// The accepted amount is dropped all the same, which ties it to the job's end and not to the file;
// after a pause it stays, so going on need not ask again.
TEST(ChainAdvance, AnAcceptedAmountLastsUntilItsStepIsDone) {
  for (const auto state : {jobs::JobState::Paused, jobs::JobState::Done}) {
    const fs::path dir = make_film();
    Chain saved;
    saved.confirmed_usd = {{Step::Transcribe, 1.0}};
    save(dir, saved);
    // The empty braces pass a Notify with no target, so advance has to manage without a listener.
    const std::optional<Chain> last = advance(dir, kFree, Settings::defaults(), {},
                               [&](const Prepared& p, const std::function<bool()>& running) {
                                 running();
                                 jobs::Job job;
                                 job.id = p.id;
                                 job.state = state;
                                 return job;
                               });
    EXPECT_EQ(load(dir)->confirmed_usd.count(Step::Transcribe), state == jobs::JobState::Done ? 0u : 1u);
    // What advance returns must agree with the file, or a caller would work with an amount that is
    // no longer saved.
    EXPECT_EQ(last->confirmed_usd, load(dir)->confirmed_usd);
  }
}

TEST(ChainAdvance, AnAcceptedAmountCoversTheQuoteWithinAHair) {
  Chain chain;
  chain.confirmed_usd = {{Step::Voice, 2.0}};
  // The quote is 0.0000000005 above the accepted 2.0 and still passes, so rounding noise does not
  // ask the user again, while 2.01 is a real rise and is refused. Combine has no accepted amount,
  // so even 0.01 is not covered.
  EXPECT_TRUE(covered(chain, Step::Voice, 2.0000000005));
  EXPECT_TRUE(covered(chain, Step::Voice, 1.5));
  EXPECT_FALSE(covered(chain, Step::Voice, 2.01));
  EXPECT_FALSE(covered(chain, Step::Combine, 0.01));
}

TEST(ChainAdvance, AStopIsNeverUndone) {
  // Each stand-in deletes chain.json as the stop answer does, at one moment
  // of the step after "Go on" (or a confirmed cost) had saved the chain.
  struct Case {
    const char* name;
    bool while_running;                 // the stop comes once the step's job runs, not as it is made
    jobs::JobState ends;                // how that job ends
    std::vector<std::string> notified;  // states the page hears
  };
  const std::string running = R"({"state":"running","step":"transcribe"})";
  const Case cases[] = {
      {"as the step's job is made", false, jobs::JobState::Done, {}},
      {"while the job runs, which is then paused", true, jobs::JobState::Paused, {running}},
      {"while the job runs, which then fails", true, jobs::JobState::Failed, {running}},
      {"while the job runs, which then makes its file", true, jobs::JobState::Done, {running}},
  };
  for (const auto& c : cases) {
    const fs::path dir = make_film();
    Chain saved;
    saved.speakers_checked = true;
    // The chain is saved first so that the stop has a file to delete. advance must then treat the
    // missing file as a stop and not write it anew.
    save(dir, saved);
    std::vector<std::string> seen;
    // made counts calls of the runner, ran counts those that got past running_now. The two differ
    // when the stop comes before the job starts.
    int made = 0, ran = 0;
    const std::optional<Chain> last = advance(
        dir, kFree, Settings::defaults(), [&](const Chain& chain) { seen.push_back(state_text(chain)); },
        [&](const Prepared& p, const std::function<bool()>& running_now) {
          ++made;
          if (!c.while_running) answer(dir, {Answer::Kind::Stop});
          jobs::Job job;
          job.id = p.id;
          // After a stop running_now gives false and sends no notice, so the runner must hand the
          // job back without doing its work.
          if (!running_now()) return job;
          ++ran;
          if (c.while_running) answer(dir, {Answer::Kind::Stop});
          // With the transcript in place translate would be pending, so a loop that overlooked the
          // stop would call the runner again and made would reach 2.
          write_text(dir / "film.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");  // the next step is ready
          job.state = c.ends;
          return job;
        });
    // An empty result means stopped, whatever the job's own end was. The file must stay gone too,
    // since settling a paused, failed or done job would otherwise bring the chain back.
    EXPECT_FALSE(last) << c.name;
    EXPECT_FALSE(stands(dir)) << c.name;
    EXPECT_EQ(seen, c.notified) << c.name;
    EXPECT_EQ(made, 1) << c.name;  // no later step is made
    EXPECT_EQ(ran, c.while_running ? 1 : 0) << c.name;
  }
}

TEST(ChainAdvance, RefusesAnEstimateThatIsNotANumberAndKeepsWhatWasSaved) {
  const fs::path dir =
      testing::stand_in_film(R"({"duration_s":7200,"size_bytes":5,"container":"mov","video_codec":"h264"})").dir;
  Chain saved;
  saved.speakers_checked = true;
  saved.confirmed_usd = {{Step::Voice, 0.5}};
  save(dir, saved);
  Settings settings = Settings::defaults();
  // The film lasts 7200 seconds, so the estimate is 2 x 1e308, above the largest double (about
  // 1.8e308), and becomes infinity.
  settings.rates["scribe_v2"] = 1e308;  // two hours at this price overflow
  // Only transcription is swapped for a paid engine, which makes this first step need a quote.
  const Engines paid{engines::EngineChoice::scribe(), kFree.translate, kFree.voice};
  int made = 0;
  const std::optional<Chain> last = advance(dir, paid, settings, {}, [&](const Prepared&, const std::function<bool()>&) {
    ++made;
    return jobs::Job{};
  });
  // The estimate is checked before the runner is called, so no job starts at a price that cannot
  // be shown.
  EXPECT_EQ(made, 0);
  const std::optional<Chain> read = load(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(state_text(*read), std::string(R"({"state":"failed","step":"transcribe","error":")") + kNoFiniteEstimate + "\"}");
  // Failing the step changes the state alone. The checked speakers and the amount accepted for the
  // voice survive, so the user need not answer again.
  EXPECT_TRUE(read->speakers_checked);
  EXPECT_EQ(read->confirmed_usd, (std::map<Step, double>{{Step::Voice, 0.5}}));
  ASSERT_TRUE(last);
  EXPECT_EQ(state_text(*last), state_text(*read));
}

// Without a word the page would go on showing the state saved before (a step
// running while nothing runs), with no way on.
TEST(ChainAdvance, EndsWithAnErrorWhenItCannotSaveAndTellsThePageWhy) {
  const fs::path dir = make_film();
  // A plain file named .work stands where the folder is needed, so chain.json cannot be created
  // and saving fails.
  write_text(dir / ".work", "a file where the folder goes");
  std::vector<Chain> notified;
  int ran = 0;
  const std::string error = testing::error_text([&] {
    advance(dir, kFree, Settings::defaults(), [&](const Chain& chain) { notified.push_back(chain); },
            [&](const Prepared&, const std::function<bool()>& running) {
              // Counted before running() is called, so 1 shows that the runner was entered, not
              // that the job went on.
              ++ran;
              running();
              return jobs::Job{};
            });
  });
  EXPECT_NE(error, "no error");
  EXPECT_EQ(ran, 1);
  // The single notice is the failure. The "running" state is not heard, because it could not be
  // saved.
  ASSERT_EQ(notified.size(), 1u) << "told, though not saved";
  EXPECT_EQ(state_text(notified[0]), R"({"state":"failed","step":"transcribe","error":"The full dub could not save its state: )" +
                                         error + "\"}");
  EXPECT_FALSE(load(dir)) << "nothing saved";

  // A folder without a film also ends in an exception, not in the empty result that stands for a
  // stop.
  EXPECT_NE(testing::error_text([&] {
              advance(testing::temp_dir("no film"), kFree, Settings::defaults(), {}, {});
            }),
            "no error");
}

}  // namespace
}  // namespace varnelle::chain
