// The voice job's last part: the track and what lies beside it, from clips
// put into the cache by the test, and its record when a line is edited while
// the job runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/library/manifest.hpp"
#include "core/speech/say.hpp"
#include "core/voice/parts.hpp"
#include "core/voice/view.hpp"
#include "support/stale.hpp"
#include "support/voice_run.hpp"

namespace varnelle::voice {
namespace {
namespace fs = std::filesystem;
using testing::put_clip;
using testing::stale_inputs;
using testing::VoiceRun;

wav::Samples constant(std::size_t n, std::int16_t value) { return wav::Samples(n, value); }

// Runs only the last part, over clips already in the cache.
void assemble(VoiceRun& run) {
  run.job.parts_done = run.job.parts_total - 1;
  run.run();
  EXPECT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
}

TEST(VoiceAssembly, LaysEveryClipIntoATrackAsLongAsTheFilm) {
  const char* cues =
      "7\n00:00:01,000 --> 00:00:02,000\n[S2] abcd\n\n"
      "8\n00:00:01,200 --> 00:00:02,200\n[S2] ab\n\n"
      "12345\n00:00:03,000 --> 00:00:04,000\nabcdef\n\n"
      "9\n00:00:06,000 --> 00:00:07,000\n[S1] abcdefgh\n\n"
      "11\n00:00:04,500 --> 00:00:04,600\n[S3] ab\n";
  Draft draft;
  draft.clips = true;
  VoiceRun run(cues, VoiceChoice::fixture(), draft, 5000);
  testing::write_text(run.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  const auto lines = run.lines();
  ASSERT_EQ(lines.size(), 5u);
  put_clip(run.cache(), lines[0].key, constant(24000, 1000));
  put_clip(run.cache(), lines[1].key, constant(24000, 32000));  // overlaps cue 7 from 1.2 s
  put_clip(run.cache(), lines[2].key, constant(24000, -100));
  put_clip(run.cache(), lines[3].key, constant(24000, 500));  // starts after the film's end
  run.cache().fail(lines[4].key, "The engine could not say this line.");
  assemble(run);

  const fs::path track = run.dir / "film.km.wav";
  EXPECT_EQ(fs::file_size(track), 44u + 5000 * 48 * 2);
  EXPECT_FALSE(fs::exists(run.dir / "film.km.wav.tmp~"));
  const wav::Samples mixed = wav::read(track);
  EXPECT_EQ(mixed[47999], 0);
  EXPECT_EQ(mixed[48000], 1000);
  EXPECT_EQ(mixed[1300 * 48], 32767);  // 1000 + 32000, saturated
  EXPECT_EQ(mixed[1600 * 48], 32000);
  EXPECT_EQ(mixed[3000 * 48], -100);
  EXPECT_EQ(mixed.back(), 0);

  const wav::Samples s2 = wav::read(run.dir / "film.km.S2.wav");
  EXPECT_EQ(s2[1300 * 48], 32767);
  EXPECT_EQ(s2[3000 * 48], 0);
  const wav::Samples s1 = wav::read(run.dir / "film.km.S1.wav");  // its one clip lies past the end
  EXPECT_EQ(s1.size(), 5000u * 48);
  EXPECT_TRUE(std::all_of(s1.begin(), s1.end(), [](std::int16_t s) { return s == 0; }));
  EXPECT_FALSE(fs::exists(run.dir / "film.km.S3.wav"));  // no placed clip

  for (const char* name : {"0007_S2.wav", "0008_S2.wav", "12345.wav", "0009_S1.wav"})
    EXPECT_EQ(wav::read(run.dir / "clips" / name).size(), 24000u) << name;

  say::SpeechRates rates;
  rates.default_rate = 5.0;  // 10 units over 2 s
  rates.speakers = {{"S1", 8.0}, {"S2", 3.0}, {"all", 6.0}};
  EXPECT_EQ(say::SpeechRates::load(run.srt), rates);
  EXPECT_TRUE(changed(run.srt, srt::read_file(run.srt)).empty());  // the snapshot holds the cues
  EXPECT_TRUE(fs::exists(work(track, "cues")));

  EXPECT_EQ(run.job.problems, 1u);  // cue 11 has no voice
  EXPECT_EQ(run.job.output, track);
  const auto log = run.log();
  EXPECT_EQ(log[log.size() - 4], "Voiced since this job started: 0 cue(s) []; the other 4 clip(s) came from the cache");
  EXPECT_EQ(log[log.size() - 3], "Track assembled from 4 clips (5 s long): 0 too long, 0 cut at the cue end, 1 without a voice");

  const manifest::Film film = manifest::Film::open(run.dir);
  std::vector<std::string> recorded;
  for (const auto& [name, record] : film.manifest.files) {
    recorded.push_back(name);
    EXPECT_EQ(record.tool, Tool::Voice);
    EXPECT_EQ(record.inputs.at("film.km.srt"), digest::sha256_hex(cues));
    EXPECT_EQ(json::compact(record.settings["engine"]), R"("fixture")");
    EXPECT_EQ(json::compact(record.settings["max_speed"]), "1.149999976158142");
    EXPECT_EQ(json::compact(record.settings["overrun"]), R"("flag")");
    EXPECT_EQ(record.settings["cast"].size(), 4u);
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"film.km.S1.wav", "film.km.S2.wav", "film.km.voice-timing.json",
                                                "film.km.wav"}));
}

TEST(VoiceAssembly, ACutClipFadesOutAtTheCueEnd) {
  Draft draft;
  draft.overrun = Overrun::Cut;
  draft.max_speed = 1.0f;
  VoiceRun run("1\n00:00:01,000 --> 00:00:02,000\nab\n", VoiceChoice::fixture(), draft);
  put_clip(run.cache(), run.lines()[0].key, constant(72000, 960));
  assemble(run);
  const wav::Samples mixed = wav::read(run.dir / "film.km.wav");
  ASSERT_EQ(mixed.size(), 96000u);  // the film ends with its last cue
  EXPECT_EQ(mixed[48000 + 47519], 960);
  EXPECT_EQ(mixed[48000 + 47520], 960);  // the fade's first sample: 480/480
  EXPECT_EQ(mixed[48000 + 47760], 480);
  EXPECT_EQ(mixed[95999], 2);  // 960 × 1/480
  EXPECT_TRUE(run.logged("Track assembled from 1 clips (2 s long): 0 too long, 1 cut at the cue end, 0 without a voice"));
  EXPECT_FALSE(fs::exists(run.dir / "film.json"));  // nothing to record in
}

TEST(VoiceAssembly, ListsTheFirstThirtyCuesVoicedByThisJob) {
  std::string cues;
  for (int n = 1; n <= 36; ++n)
    cues += fmt::format("{}\n00:00:{:02},000 --> 00:00:{:02},500\nab\n\n", n, n, n);
  Draft draft;
  draft.per_speaker = false;
  VoiceRun run(cues, VoiceChoice::fixture(), draft);
  for (std::size_t i = 0; i < 36; ++i) {
    // Same text and voice: one key, one clip.
    put_clip(run.cache(), run.lines()[i].key, constant(4800, 100));
  }
  for (int n = 1; n <= 35; ++n) run.job.log(fmt::format("Cue {}: voiced, 0.10 s", n));
  run.job.log("Cue x: voiced, 0.10 s");
  run.job.log("Cue 36: failed. voiced");
  assemble(run);
  std::string first;
  for (int n = 1; n <= 30; ++n) first += (n > 1 ? ", " : "") + std::to_string(n);
  EXPECT_TRUE(run.logged("Voiced since this job started: 35 cue(s) [" + first +
                         ", \u2026]; the other 1 clip(s) came from the cache"));
}

TEST(VoiceAssembly, ALineEditedWhileTheJobRunsLeavesTheTrackOutOfDateForTheNextRun) {
  VoiceRun run("1\n00:00:01,000 --> 00:00:02,000\none\n\n"
               "2\n00:00:03,000 --> 00:00:04,000\ntwo\n\n"
               "3\n00:00:05,000 --> 00:00:06,000\nthree\n",
               VoiceChoice::fixture());
  testing::write_text(run.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  // The job has read its cues; once cue 1 is voiced, cue 3 is edited on the Voice screen.
  bool edited = false;
  run.run([&](const jobs::Job& j) {
    if (j.parts_done == 1 && !edited) {
      set_texts(run.srt, {{3, "three, said again"}});
      edited = true;
    }
    return false;
  });
  ASSERT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  ASSERT_TRUE(edited);
  const Line edited_line = run.lines()[2];
  EXPECT_FALSE(run.cache().meta(edited_line.key));  // the old text was voiced
  for (const char* name : {"film.km.wav", "film.km.voice-timing.json"})
    EXPECT_EQ(stale_inputs(run.dir, name), (std::vector<std::string>{"film.km.srt"})) << name;

  // The next run is a new job over the edited file, and voices that line alone.
  run.job = job(run.srt, settings(run.srt, {}, VoiceChoice::fixture(), {}));
  ASSERT_EQ(run.job.parts_done, 0u);
  run.run();
  ASSERT_EQ(run.job.state, jobs::JobState::Done) << run.job.error.value_or("");
  EXPECT_TRUE(run.cache().meta(edited_line.key));
  EXPECT_TRUE(run.logged("Voiced since this job started: 1 cue(s) [3]; the other 2 clip(s) came from the cache"));
  EXPECT_TRUE(stale_inputs(run.dir, "film.km.wav").empty());
}

// The last guard: a line with text that has neither a clip nor a recorded
// failure (its cue part never voiced its text as it stands now) is voiced
// before the track is laid, so no track lacks a line nobody saw fail.
TEST(VoiceAssembly, VoicesALineThatHasNoClipBeforeLayingTheTrack) {
  VoiceRun run("1\n00:00:01,000 --> 00:00:02,000\none\n\n2\n00:00:03,000 --> 00:00:04,000\ntwo\n",
               VoiceChoice::fixture());
  testing::write_text(run.dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
  const auto lines = run.lines();
  put_clip(run.cache(), lines[0].key, constant(24000, 1000));
  Parts parts(run.job);
  std::stop_source never;
  const jobs::Report report = [](const jobs::Job&) {};
  jobs::Ctx ctx{run.job, jobs::PauseSignal(never.get_token()), report};
  parts.assemble(ctx);
  EXPECT_TRUE(run.cache().meta(lines[1].key));
  EXPECT_TRUE(run.logged("Track assembled from 2 clips (4 s long): 0 too long, 0 cut at the cue end, 0 without a voice"));
  EXPECT_NE(wav::read(run.dir / "film.km.wav")[3100 * 48], 0);
}

TEST(VoiceAssembly, RatesPerLabelToTwoDecimals) {
  Timing timing;
  EXPECT_EQ(json::compact(json::Ordered(timing.finish())), R"({"default":null,"speakers":{}})");
  timing.add("S1", 37.5, 4.2);
  timing.add("all", 12, 1.5);
  auto rates = timing.finish();
  EXPECT_EQ(rates.default_rate, 8.68);
  EXPECT_EQ(rates.speakers, (std::map<std::string, double>{{"S1", 8.93}, {"all", 8.0}}));

  Timing unspoken;
  unspoken.add("S2", 0, 1);  // a clip of a cue without Khmer units
  rates = unspoken.finish();
  EXPECT_FALSE(rates.default_rate);
  EXPECT_TRUE(rates.speakers.empty());
}

}  // namespace
}  // namespace varnelle::voice
