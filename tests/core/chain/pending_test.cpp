// What the full dub reads from a film folder: the pending step, the answers,
// settling a state, the wording of a price, and one task per folder.
#include "core/chain/pending.hpp"

#include <gtest/gtest.h>

#include "core/chain/chains.hpp"
#include "support/stand_in_film.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/library.hpp"
#include "support/temp_home.hpp"

namespace varnelle::chain {
namespace {
namespace fs = std::filesystem;
using testing::write_text;

using testing::stand_in_film;

// Each step's output, put there by hand.
void every_output(const manifest::Film& film) {
  // None of these files is recorded in the manifest. Files without a record count as current as
  // long as they exist.
  for (const char* name : {"film.en.srt", "film.km.srt", "film.km.wav", "film.km.mp4"}) write_text(film.path(name), "x");
}

// The step's job record as a run left it.
void save_job(const manifest::Film& film, Step step, jobs::JobState state) {
  const std::optional<StepJob> where = step_job(film, step);
  // ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
  ASSERT_TRUE(where);
  testing::save_job(where->dir, where->id, state, 1);
}

// pending goes through the steps in order and gives the first one with work left: its output is
// missing, its output is older than a changed source, or its saved job did not end as done.
// nullopt means the dub is complete.
TEST(ChainPending, FirstStepWhoseOutputIsMissingOrStale) {
  struct Case {
    const char* name;
    std::function<void(manifest::Film&)> setup;
    std::optional<Step> pending;
  };
  const Case cases[] = {
      {"only the video", [](manifest::Film&) {}, Step::Transcribe},
      {"a recorded transcript",
       [](manifest::Film& f) {
         write_text(f.path("film.en.srt"), "1\n");
         // Recording ties the transcript to film.mp4, which has not changed since, so transcribe
         // is finished and translate is next.
         f.record("film.en.srt", Tool::Transcribe, json::Value::object(), {"film.mp4"});
       },
       Step::Translate},
      {"Khmer made from a source that changed since",
       [](manifest::Film& f) {
         write_text(f.path("film.en.srt"), "1\n");
         write_text(f.path("film.km.srt"), "1\n");
         f.record("film.km.srt", Tool::Translate, json::Value::object(), {"film.en.srt"});
         // The source now differs from what film.km.srt was recorded against. The Khmer file
         // exists but is stale, so translate is pending again and not voice.
         write_text(f.path("film.en.srt"), "1\nchanged\n");
       },
       Step::Translate},
      {"a voice track dropped in by hand",
       [](manifest::Film& f) {
         write_text(f.path("film.en.srt"), "1\n");
         write_text(f.path("film.km.srt"), "1\n");
         // A track without a record is accepted as the voice step's output, so the user's own file
         // is not made again and combine comes next.
         write_text(f.path("film.km.wav"), "RIFF");
       },
       Step::Combine},
      {"only a French transcript", [](manifest::Film& f) { write_text(f.path("film.fr.srt"), "1\n"); },
       Step::Transcribe},
      {"both sources, unrecorded: zh counts",
       [](manifest::Film& f) {
         write_text(f.path("film.en.srt"), "1\n");
         write_text(f.path("film.zh.srt"), "1\n");
       },
       Step::Translate},
      {"everything current", [](manifest::Film& f) { every_output(f); }, std::nullopt},
      // A job stopped (a crash) after its output appeared and before its last save.
      {"every file there, the voice job saved paused",
       [](manifest::Film& f) {
         every_output(f);
         save_job(f, Step::Transcribe, jobs::JobState::Done);
         // Voice and combine both have an unfinished job, and the earlier step wins. The files
         // alone would say that nothing is left to do.
         save_job(f, Step::Voice, jobs::JobState::Paused);
         save_job(f, Step::Combine, jobs::JobState::Running);
       },
       Step::Voice},
      {"every file there, the transcription job failed",
       [](manifest::Film& f) {
         every_output(f);
         // The failed record outweighs the existing transcript, which sends the chain back to the
         // first step although the later outputs are there.
         save_job(f, Step::Transcribe, jobs::JobState::Failed);
       },
       Step::Transcribe},
      {"every file there, every job done",
       [](manifest::Film& f) {
         every_output(f);
         for (const Step step : {Step::Transcribe, Step::Translate, Step::Voice, Step::Combine})
           save_job(f, step, jobs::JobState::Done);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    manifest::Film film = stand_in_film();
    c.setup(film);
    // The film is opened again from its folder, so pending is judged by what is on disk and not by
    // what the setup left in memory.
    const manifest::Film fresh = manifest::Film::open(film.dir);
    EXPECT_EQ(pending(fresh), c.pending) << c.name;
  }
  manifest::Film both = stand_in_film();
  write_text(both.path("film.en.srt"), "1\n");
  write_text(both.path("film.zh.srt"), "1\n");
  // With both transcripts present zh is chosen over en. output also gives the path of a file that
  // is not there yet, as with film.km.wav here.
  EXPECT_EQ(output(both, Step::Transcribe), both.path("film.zh.srt"));
  EXPECT_EQ(output(both, Step::Voice), both.path("film.km.wav"));
}

TEST(ChainPending, AnswersChangeTheSavedChainButNeverItsState) {
  const fs::path dir = testing::temp_dir("film");
  // Nothing is saved in this folder yet, so the answer starts a new chain and saves it.
  auto speakers = answer(dir, {Answer::Kind::SpeakersChecked});
  ASSERT_TRUE(speakers);
  EXPECT_TRUE(speakers->speakers_checked);
  EXPECT_TRUE(std::holds_alternative<Paused>(speakers->state));  // a new chain starts paused at transcribe
  EXPECT_EQ(std::get<Paused>(speakers->state).step, Step::Transcribe);

  answer(dir, {Answer::Kind::Confirm, Step::Voice, 0.30});
  // The second amount replaces the first: 0.42 remains, not the sum 0.72. The speakers' answer
  // given earlier is kept beside it.
  const auto confirmed = answer(dir, {Answer::Kind::Confirm, Step::Voice, 0.42});
  EXPECT_EQ(confirmed->confirmed_usd, (std::map<Step, double>{{Step::Voice, 0.42}}));
  EXPECT_TRUE(load(dir)->speakers_checked);

  // Stop deletes the file and returns an empty optional, which is also the answer when there was
  // no chain.
  EXPECT_FALSE(answer(dir, {Answer::Kind::Stop}));
  EXPECT_FALSE(fs::exists(dir / ".work/chain.json"));
  EXPECT_FALSE(answer(dir, {Answer::Kind::Stop}));  // already gone: no error

  const fs::path blocked = testing::temp_dir("blocked");
  write_text(blocked / ".work", "a file where the folder goes");
  // A failed save must throw, because an empty result would look like a stop.
  EXPECT_NE(testing::error_text([&] { answer(blocked, {Answer::Kind::SpeakersChecked}); }), "no error");
}

TEST(ChainPending, ReadsAnswersByTheirTag) {
  struct Case { const char* text; const char* outcome; };
  // Unknown extra keys are ignored, but confirm needs its usd. A missing field is reported at the
  // closing brace (column 35 is the last character), since only there is it known to be absent; an
  // unknown answer is reported at the end of its value, column 14.
  const Case cases[] = {
      {R"({"answer":"speakers_checked","extra":1})", "no error"},
      {R"({"answer":"confirm","step":"voice","usd":0.5})", "no error"},
      {R"({"answer":"stop"})", "no error"},
      {R"({"answer":"confirm","step":"voice"})", "could not read JSON: missing field `usd` at line 1 column 35"},
      {R"({"answer":"go"})",
       "could not read JSON: unknown variant `go`, expected one of `speakers_checked`, `confirm`, `stop` at line 1 "
       "column 14"},
      {R"({"step":"voice"})", "could not read JSON: missing field `answer` at line 1 column 16"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::error_text([&] { json::read<Answer>(c.text); }), c.outcome) << c.text;
  // The loop looks only at errors, so the values read are checked here.
  const Answer a = json::read<Answer>(R"({"answer":"confirm","step":"voice","usd":0.5})");
  EXPECT_EQ(a.step, Step::Voice);
  EXPECT_EQ(a.usd, 0.5);
}

TEST(ChainPending, SettleNotifiesOnlyWhatWasSaved) {
  const fs::path dir = testing::temp_dir("film");
  Chain chain;
  std::vector<std::string> seen;
  const Notify notify = [&](const Chain& c) { seen.push_back(json::compact(json::Ordered(c))); };
  const Chain saved = settle(dir, chain, Done{}, notify);
  ASSERT_EQ(seen.size(), 1u);
  // The page must hear the chain as it was saved, with its new updated_at, so the notice is
  // compared with the file.
  EXPECT_EQ(seen[0], json::compact(json::Ordered(*load(dir))));
  EXPECT_GT(saved.updated_at, 0u);

  const fs::path blocked = testing::temp_dir("blocked");
  write_text(blocked / ".work", "a file where the folder goes");
  EXPECT_NE(testing::error_text([&] { settle(blocked, chain, CheckSpeakers{}, notify); }), "no error");
  // Still one notice: settle saves before it notifies, so the failed save kept the second state
  // from being heard.
  EXPECT_EQ(seen.size(), 1u);
  // The caller's chain takes the new state before the save is tried, so after an exception it can
  // be ahead of the file.
  EXPECT_TRUE(std::holds_alternative<CheckSpeakers>(chain.state));
}

TEST(ChainPending, BasisWordsTheUnitAndWhosePrice) {
  struct Case { cost::Estimate estimate; const char* text; };
  // The first two numbers are the cost and the quantity: 1.5 hours x 0.40 = 0.60. A price with a
  // date is worded as listed, one without as the user's own. Characters are counted in millions,
  // so 2.34 reads 2340000, and 0.0000025 is 2.5 characters, shown as 3.
  const Case cases[] = {
      {{0.6, 1.5, {"scribe_v2", cost::Unit::AudioHour, 0.4, "2026-11-20"}, false},
       "1.50 hours of sound at the listed $0.40 (read 2026-11-20) per hour. Your own plan may differ."},
      {{0.702, 2.34, {"gemini", cost::Unit::MillionChars, 0.3, std::nullopt}, false},
       "2340000 characters at your $0.30 per million. Your own plan may differ."},
      {{0.0000075, 0.0000025, {"gemini", cost::Unit::MillionChars, 3, std::nullopt}, false},
       "3 characters at your $3.00 per million. Your own plan may differ."},
      {{0.24, 3, {"gemini_art", cost::Unit::Picture, 0.08, "2026-11-21"}, false},
       "3 picture(s) at the listed $0.08 (read 2026-11-21) each. Your own plan may differ."},
  };
  for (const auto& c : cases) EXPECT_EQ(basis(c.estimate), c.text);
}

TEST(ChainPending, OneMemberPerFolderWhateverItsSpelling) {
  Chains chains;
  EXPECT_TRUE(chains.add("/films/Sea"));
  // Folders are compared after a closing slash, doubled slashes and "." are taken out, or one film
  // could get two tasks at once. "Sea 2" is a different folder, not a spelling of "Sea".
  EXPECT_FALSE(chains.add("/films/Sea/"));
  EXPECT_FALSE(chains.add("/films//./Sea"));
  EXPECT_TRUE(chains.add("/films/Sea 2"));
  // Removed under another spelling than it was added with, which must still free the folder for a
  // new task.
  chains.remove("/films/Sea/");
  EXPECT_FALSE(chains.contains("/films/Sea"));
  EXPECT_TRUE(chains.add("/films/Sea"));
}

}  // namespace
}  // namespace varnelle::chain
