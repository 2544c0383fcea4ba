// Step preparation: what each step would run, what it costs and says it
// sends, and which saved job it resumes.
#include "core/chain/prepare.hpp"

#include <gtest/gtest.h>

#include "support/stand_in_film.hpp"
#include "core/library/hashes.hpp"
#include "core/transcribe/job.hpp"
#include "core/translate/sources.hpp"
#include "fakes/fake_program.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::chain {
namespace {
namespace fs = std::filesystem;
using engines::EngineChoice;
using testing::write_text;

// Three cues, which is the count the translation quote gives as "3 cues". A later test also finds
// and replaces the words "Thank you." in this text, so they must stay in it exactly as written.
const char* kThreeCues =
    "1\n00:00:01,000 --> 00:00:02,000\nWhere is the boat?\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nAt the harbour.\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\nThank you.\n";

using testing::stand_in_film;

// The duration passes through std::to_string, so 7200 is written as 7200.000000, which is still a
// valid JSON number. The codec is pasted in without escaping, so it must hold no quote or
// backslash.
std::string facts(double seconds, const std::string& codec) {
  return R"({"duration_s":)" + std::to_string(seconds) + R"(,"size_bytes":5,"container":"mov","video_codec":")" +
         codec + R"("})";
}

// The common starting point: a transcriber and a translator that both get a quote, and a fixture
// voice. Tests that need another engine copy this and replace one member, so the other choices
// stay the same between the runs they compare.
Engines scribe() { return {EngineChoice::scribe(), translator::TranslatorChoice::gemini("g"), voice::VoiceChoice::fixture()}; }

TEST(ChainPrepare, TranscriptionQuoteSaysTheSoundItSends) {
  const manifest::Film film = stand_in_film(facts(7200, "h264"));
  const Settings settings = Settings::defaults();
  const Prepared p = prepare(film, Step::Transcribe, scribe(), settings);
  ASSERT_TRUE(p.quote);
  // The size follows the duration: 230 MB over 7200 s is about 32 kB a second, while the facts
  // give the film itself only 5 bytes. The quantity is in hours, so 7200 / 3600 gives 2.0.
  EXPECT_EQ(p.quote->sends, "230 MB of sound from film.mp4 to the transcription engine");
  EXPECT_EQ(p.quote->estimate.quantity, 2.0);
  EXPECT_EQ(p.quote->estimate.rate.engine, "scribe_v2");
  EXPECT_EQ(p.dir, film.dir);
  EXPECT_FALSE(fs::exists(film.path(".work")));  // nothing made

  for (const EngineChoice& free : {EngineChoice::whisperx(), EngineChoice::fixture("/r.json")}) {
    Engines e = scribe();
    e.transcribe = free;
    EXPECT_FALSE(prepare(film, Step::Transcribe, e, settings).quote) << free.id();
  }
}

TEST(ChainPrepare, TranscriptionPricesTheSavedJobsOwnEngine) {
  const manifest::Film film = stand_in_film(facts(3600, "h264"));
  const Settings settings = Settings::defaults();
  // A test-replay run of the same input and output was left unfinished.
  Engines replay = scribe();
  // The fixture engine makes the saved job, yet the scribe call below finds it again. The job's id
  // therefore can not depend on the engine, and the quote must look at the saved job's engine
  // before the one asked for.
  replay.transcribe = EngineChoice::fixture("/r.json");
  const Prepared saved_free = prepare(film, Step::Transcribe, replay, settings);
  jobs::Job job = saved_free.make();
  EXPECT_EQ(job.id, saved_free.id);
  EXPECT_FALSE(prepare(film, Step::Transcribe, scribe(), settings).quote);  // make resumes the free run

  // A paid run is priced until its reply is saved (after its second part).
  job.settings["engine"] = "assemblyai";
  // Only the stored engine and count change, and save writes them over the same job. The calls
  // below still ask for scribe, so a quote that names assemblyai can only come from the saved
  // settings. One finished part still leaves a price; two leave none.
  job.parts_done = 1;
  job.save();
  const Prepared paid = prepare(film, Step::Transcribe, scribe(), settings);
  ASSERT_TRUE(paid.quote);
  EXPECT_EQ(paid.quote->estimate.rate.engine, "assemblyai");
  job.parts_done = 2;
  job.save();
  const Prepared replied = prepare(film, Step::Transcribe, scribe(), settings);
  EXPECT_FALSE(replied.quote);
  EXPECT_EQ(replied.make().parts_done, 2u);  // given back as saved
}

TEST(ChainPrepare, AFilmWithoutFactsIsMeasuredForThePrice) {
  const manifest::Film film = stand_in_film();
  ASSERT_TRUE(testing::make_video(film.path("film.mp4"), 2.0));
  const Prepared p = prepare(film, Step::Transcribe, scribe(), Settings::defaults());
  ASSERT_TRUE(p.quote);
  // The quantity is in hours, so times 3600 it is seconds again: about 2, with 0.2 allowed for the
  // length the encoder really gives. Sound this short is far below one megabyte, so the text says
  // 0 MB although the price is above zero.
  EXPECT_NEAR(p.quote->estimate.quantity * 3600, 2.0, 0.2);
  EXPECT_GT(p.quote->estimate.usd, 0);
  EXPECT_EQ(p.quote->sends, "0 MB of sound from film.mp4 to the transcription engine");
}

TEST(ChainPrepare, TranslationKeepsRecordedOptionsAndPricesOnlyGemini) {
  // Held without a value while the test runs, so that a replay file set in the shell that runs the
  // tests can not change which translator is used or whether it has a price.
  fakes::ScopedEnv no_replay("VARNELLE_TRANSLATE_FIXTURE", std::nullopt);
  manifest::Film film = stand_in_film();
  write_text(film.path("film.en.srt"), kThreeCues);
  const Settings settings = Settings::defaults();

  const Prepared gemini = prepare(film, Step::Translate, scribe(), settings);
  ASSERT_TRUE(gemini.quote);
  EXPECT_EQ(gemini.quote->sends, "3 cues of film.en.srt to Gemini \u00b7 g");
  EXPECT_EQ(gemini.quote->estimate.rate.engine, "gemini");

  Engines claude = scribe();
  claude.translate = translator::TranslatorChoice::claude("c");
  EXPECT_FALSE(prepare(film, Step::Translate, claude, settings).quote);

  // A Khmer file recorded as formal: the new run keeps formal.
  write_text(film.path("film.km.srt"), "1\n00:00:01,000 --> 00:00:02,000\nក\n");
  // The subtitle file is written before it is recorded, and the record names the English file as
  // its input. Of these options, register is the one the test follows into the next job.
  film.record("film.km.srt", Tool::Translate,
              json::parse(R"({"from":"en","register":"formal","fit_length":false,"whole_scene":false})"),
              {"film.en.srt"});
  // Opening the film again from its folder shows that the options come from what record saved, not
  // from the object in memory. The engine does not: the job takes the Claude model asked for in
  // this call.
  const jobs::Job job = prepare(manifest::Film::open(film.dir), Step::Translate, claude, settings).make();
  EXPECT_EQ(job.settings["options"]["register"], "formal");
  EXPECT_EQ(job.settings["engine"], json::parse(R"({"claude":{"model":"c"}})"));

  // A saved unfinished job whose settings lack a key fails the step.
  jobs::Job broken = job;
  // The damaged copy keeps its id, so save puts it where prepare looks for the job to resume. The
  // error then comes from prepare itself, before make is called. Comparing rfind(..., 0) with 0
  // tests only how the message begins, so more text may follow it.
  broken.settings.erase("out");
  broken.save();
  EXPECT_EQ(testing::error_text([&] { prepare(film, Step::Translate, claude, settings); }).rfind(
                "could not read JSON: missing field `out`", 0),
            0u);

  const manifest::Film bare = stand_in_film();
  EXPECT_EQ(testing::error_text([&] { prepare(bare, Step::Translate, claude, settings); }),
            "This film has no .en.srt or .zh.srt to translate.");
}

// The speakers checked after the translation began: its saved job, made from
// the transcript as it was, would refuse to go on ("changed since this job
// started") at every Try again. The step goes on afresh from the transcript
// as it is; a job of the transcript as it is goes on as saved.
TEST(ChainPrepare, TranslationBeginsAfreshFromATranscriptChangedSinceItsSavedJob) {
  fakes::ScopedEnv no_replay("VARNELLE_TRANSLATE_FIXTURE", std::nullopt);
  const manifest::Film film = stand_in_film();
  write_text(film.path("film.en.srt"), kThreeCues);
  const Settings settings = Settings::defaults();
  jobs::Job saved = prepare(film, Step::Translate, scribe(), settings).make();
  saved.parts_done = 1;
  saved.save();
  EXPECT_EQ(prepare(film, Step::Translate, scribe(), settings).make().parts_done, 1u) << "resumed as saved";

  std::string text = kThreeCues;
  // The 10 is the length of "Thank you." with its full stop. Cue numbers and times stay as they
  // were, so only the words, and with them the file's hash, tell the new transcript from the old.
  text.replace(text.find("Thank you."), 10, "Thanks.");
  write_text(film.path("film.en.srt"), text);
  const jobs::Job fresh = prepare(film, Step::Translate, scribe(), settings).make();
  // The id is the same because the input and output names are. The fresh job thus stands in the
  // saved one's place, with its count back at 0 and the hash of the transcript as it is now.
  EXPECT_EQ(fresh.id, saved.id);
  EXPECT_EQ(fresh.parts_done, 0u);
  EXPECT_EQ(fresh.settings["input_hash"], manifest::hash_file(film.path("film.en.srt")));
}

TEST(ChainPrepare, TranslationRefusesASourceWhoseCuesShareNumbersBeforeItIsPriced) {
  fakes::ScopedEnv no_replay("VARNELLE_TRANSLATE_FIXTURE", std::nullopt);
  const manifest::Film film = stand_in_film();
  // The numbers and the refusal's wording come from the helpers in sources.hpp, so this test
  // expects the same message as others that use them. The refusal must come from prepare, since a
  // quote returned first would offer a price for work that can not begin.
  const auto joined = translate::testing::shared_numbers().front();
  write_text(film.path("film.en.srt"), srt::write(translate::testing::numbered(joined.numbers)));
  EXPECT_EQ(testing::error_text([&] { prepare(film, Step::Translate, scribe(), Settings::defaults()); }),
            translate::testing::refusal("film.en.srt", joined.named));
  EXPECT_FALSE(fs::exists(film.path(".work")));  // nothing made
}

TEST(ChainPrepare, DefaultRenderFollowsTheFilm) {
  struct Case { const char* name; std::string facts; bool khmer; combine::Picture picture; };
  const Case cases[] = {
      {"h264 with Khmer subtitles", facts(10, "h264"), true, combine::Picture::Copy},
      {"ProRes", facts(10, "prores"), false, combine::Picture::Reencode},
      {"no facts", "null", false, combine::Picture::Reencode},
  };
  for (const auto& c : cases) {
    const manifest::Film film = stand_in_film(c.facts);
    // This is not a complete subtitle file, and it need not be: default_render picks the subtitle
    // track because the file exists, not because of its cues. Without it the expected value is an
    // empty Subs.
    if (c.khmer) write_text(film.path("film.km.srt"), "1\n");
    const combine::Settings s = default_render(film);
    EXPECT_EQ(s.picture, c.picture) << c.name;
    const combine::Subs subs = c.khmer ? combine::Subs{combine::Subs::Kind::Track, film.path("film.km.srt")} : combine::Subs{};
    EXPECT_EQ(s.subs, subs) << c.name;
    EXPECT_EQ(s.video, film.path("film.mp4"));
    EXPECT_EQ(s.voice, film.path("film.km.wav"));
    EXPECT_EQ(s.out, film.path("film.km.mp4"));
    EXPECT_EQ(s.mix, (combine::Mix{{0, false}, {-6, false}, {-18, true}, true}));
    EXPECT_EQ(s.lufs, -16);
    EXPECT_FALSE(s.music || s.sample_from || s.split_music);
  }
}

TEST(ChainPrepare, RenderTakesTheRecordedSettingsForTheWholeFilm) {
  manifest::Film film = stand_in_film(facts(10, "h264"));
  combine::Settings recorded = default_render(film);
  recorded.lufs = -23;
  // A recorded render may have been a sample of the film. The step must keep choices such as the
  // loudness but drop the sample's start, or it would render a part again instead of the whole
  // film.
  recorded.sample_from = 30;
  write_text(film.path("film.km.mp4"), "x");
  film.record("film.km.mp4", Tool::Combine, json::Value{{"settings", combine::to_value(recorded)}, {"report", {}}},
              {});
  const jobs::Job job = prepare(manifest::Film::open(film.dir), Step::Combine, scribe(), Settings::defaults()).make();
  EXPECT_EQ(job.settings["lufs"], -23.0);
  // The key is still in the job's settings, with null as its value, so a reader can look it up and
  // find that no sample was asked for.
  EXPECT_TRUE(job.settings["sample_from"].is_null());

  manifest::Film silent = stand_in_film();
  // The source is taken away only in this object and is not saved. Both calls below are given the
  // same object, so each step sees a film without a source and answers in its own words.
  silent.manifest.source.reset();
  EXPECT_EQ(testing::error_text([&] { prepare(silent, Step::Combine, scribe(), Settings::defaults()); }),
            "This film has no video to lay the Khmer voices over.");
  EXPECT_EQ(testing::error_text([&] { prepare(silent, Step::Transcribe, scribe(), Settings::defaults()); }),
            "This film has no video or audio to transcribe.");
}

}  // namespace
}  // namespace varnelle::chain
