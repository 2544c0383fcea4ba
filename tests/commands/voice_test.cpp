// The voice commands end to end: a film folder, the real job engine and
// part loop, the test tones spoken by the real ffmpeg.
#include <gtest/gtest.h>

#include "core/library/manifest.hpp"
#include "core/media/wav.hpp"
#include "core/speech/say.hpp"
#include "core/voice/cache.hpp"
#include "core/voice/draft.hpp"
#include "core/voice/job.hpp"
#include "fakes/fake_program.hpp"
#include "support/files.hpp"
#include "support/studio.hpp"
#include "support/temp_home.hpp"

namespace varnelle::commands::voice_test {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::has_line;
using testing::log_of;
using testing::Studio;

// Speakers 1 and 2, a blank cue, a cue the test engine fails, and a line
// whose tone (14 letters: 1.05 s) is sped up into its one-second cue.
constexpr const char* kCues =
    "1\n00:00:01,000 --> 00:00:02,000\n[S1] abcd\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\n[S2] efgh ij\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\n \n\n"
    "4\n00:00:07,000 --> 00:00:08,000\n[S2] #fail\n\n"
    "5\n00:00:09,000 --> 00:00:10,000\nabcdefghijklmn\n";

struct Film {
  Studio studio;
  ScopedEnv tones{"VARNELLE_VOICE_FIXTURE", "1"};
  fs::path dir = testing::temp_dir("film");
  fs::path track = dir / "film.km.wav";

  explicit Film(const char* cues = kCues) {
    testing::write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
    testing::write_text(dir / "film.km.srt", cues);
  }
  json::Value req(json::Value draft = json::Value::object()) const {
    return {{"req", {{"dir", dir.string()}, {"draft", std::move(draft)}}}};
  }
};

TEST(JobsVoice, VoicesAFilmWithTestTonesIntoItsTrackAndRecords) {
  Film film;
  const json::Value started = film.studio.ok("start_voice", film.req());
  const std::string id = started["id"];
  EXPECT_EQ(id, voice::job_id(film.track));
  EXPECT_EQ(started["parts_total"], 6);
  const json::Value done = film.studio.wait_state(id, "done");
  film.studio.settle(id);

  EXPECT_EQ(fs::file_size(film.track), 44u + 10'000 * 48 * 2);  // the last cue's end: no media facts
  EXPECT_TRUE(fs::exists(film.dir / "film.km.S1.wav"));
  EXPECT_TRUE(fs::exists(film.dir / "film.km.S2.wav"));
  EXPECT_EQ(done["problems"], 1);  // the failed cue; the blank one is not counted
  EXPECT_EQ(done["output"], film.track.string());
  const auto log = log_of(done);
  for (const char* line : {"Cue 1: voiced, 0.30 s", "Cue 2: voiced, 0.45 s", "Cue 5: voiced, 1.05 s",
                           "Cue 4: failed. The test engine was told to fail this line.",
                           "Voiced since this job started: 3 cue(s) [1, 2, 5]; the other 0 clip(s) came from the cache",
                           "Track assembled from 3 clips (10 s long): 0 too long, 0 cut at the cue end, 1 without a "
                           "voice",
                           "Finished"})
    EXPECT_TRUE(has_line(done, line)) << line;
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Cue 3"); }), 0);

  // Cue 5 was sped up to fit and is laid from its faster clip.
  const json::Value view = film.studio.ok("voice_open", {{"dir", film.dir.string()}});
  const json::Value& fifth = view["cues"][4];
  EXPECT_EQ(fifth["state"], "ready");
  EXPECT_EQ(json::compact(fifth["speed"]), "1.05");
  EXPECT_TRUE(fifth["clip"].get<std::string>().ends_with("-x1.05.wav")) << fifth["clip"];
  EXPECT_TRUE(fs::exists(fifth["clip"].get<std::string>()));
  EXPECT_EQ(view["cues"][3]["state"], "failed");
  EXPECT_EQ(view["changed"], json::Value::array());  // the snapshot holds these cues
  EXPECT_EQ(view["out_exists"], true);

  // Units over seconds of each speaker's clips (letters are half a unit).
  const auto rates = say::SpeechRates::load(film.dir / "film.km.srt");
  EXPECT_NEAR(rates.speakers.at("S1"), 2 / 0.3, 0.05);
  EXPECT_NEAR(rates.speakers.at("S2"), 3 / 0.45, 0.05);
  EXPECT_NEAR(rates.speakers.at("all"), 7 / 1.05, 0.05);
  EXPECT_NEAR(*rates.default_rate, 12 / 1.8, 0.05);

  const auto film_json = manifest::Film::open(film.dir);
  for (const char* name : {"film.km.wav", "film.km.S1.wav", "film.km.S2.wav", "film.km.voice-timing.json"}) {
    ASSERT_TRUE(film_json.manifest.files.count(name)) << name;
    EXPECT_EQ(film_json.manifest.files.at(name).settings["engine"], "fixture");
  }
  // The draft as sent was saved before the job.
  EXPECT_TRUE(voice::load_draft(film.track));
}

TEST(JobsVoice, ASecondStartWhileRunningAnswersTheRunningJobUntouched) {
  Film film;
  ScopedEnv slow("VARNELLE_FIXTURE_DELAY_MS", "60000");
  const std::string id = film.studio.ok("start_voice", film.req())["id"];
  film.studio.wait(id, [](const json::Value& j) { return j["note"] == "Voicing cue 1 (1 of 5)"; });
  const json::Value again = film.studio.ok("start_voice", film.req({{"max_speed", 1.3}, {"clips", true}}));
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["state"], "running");
  EXPECT_EQ(again["settings"]["clips"], false);  // the running job's own settings
  EXPECT_EQ(film.studio.running.jobs().size(), 1u);
  film.studio.running.pause({film.dir, id});
  film.studio.wait_state(id, "paused");
  film.studio.settle(id);
}

TEST(VoiceCommands, ArgumentsTheReaderRefusesWriteNothing) {
  Film film;
  const std::string refused = film.studio.error(
      "start_voice", film.req({{"cast", {{"S1", {{"voice", "km-KH-PisethNeural"}, {"pitch_st", 200}, {"pace", 1}}}}}}));
  EXPECT_TRUE(refused.starts_with("invalid args `req` for command `start_voice`: ")) << refused;
  EXPECT_FALSE(fs::exists(film.dir / ".work"));
  EXPECT_EQ(film.studio.error("voice_save", {{"dir", film.dir.string()}, {"draft", json::Value::object()},
                                             {"texts", {{"one", "x"}}}})
                .rfind("invalid args `texts` for command `voice_save`: ", 0),
            0u);
}

TEST(VoiceCommands, OpenSaveQuoteAndKeep) {
  Film film;
  const json::Value dir = {{"dir", film.dir.string()}};
  const json::Value opened = film.studio.ok("voice_open", dir);
  EXPECT_EQ(opened["engine"], "fixture");
  EXPECT_EQ(opened["cues"].size(), 5u);

  const json::Value saved = film.studio.ok(
      "voice_save", {{"dir", film.dir.string()}, {"draft", {{"max_speed", 1.2}}}, {"texts", {{"1", " new \n text "}}}});
  EXPECT_EQ(saved["cues"][0]["text"], "new\ntext");
  EXPECT_EQ(json::compact(saved["draft"]["max_speed"]), "1.2");
  EXPECT_EQ(voice::load_draft(film.track)->max_speed, 1.2f);

  const json::Value quote = film.studio.ok("voice_quote", {{"dir", film.dir.string()}, {"draft", json::Value::object()}});
  EXPECT_EQ(quote["cues"], 4);  // the blank cue is not voiced
  EXPECT_EQ(quote["engine"], "Test tones \u00B7 nothing sent");
  EXPECT_TRUE(quote["estimate"].is_null());

  EXPECT_TRUE(film.studio.ok("voice_keep", dir).is_null());
  EXPECT_TRUE(fs::exists(voice::work(film.track, "cues")));

  fs::remove(film.dir / "film.km.srt");
  EXPECT_TRUE(film.studio.ok("voice_open", dir).is_null());
}

// "Speed up to" raised and a line typed on Voice, in one save; the line then
// goes back to its earlier text, on Translate or on Voice, so the Khmer file
// holds its earlier bytes again. Voice still opens on the raised plan, after
// a restart too, and a voicing started from that screen uses it.
TEST(VoiceCommands, APlanSavedWithATypedLineOutlivesTheLineGoingBack) {
  struct Way {
    const char* name;
    json::Value (*put_back)(Film& film, const json::Value& draft, const std::string& text);
  };
  const Way ways[] = {
      {"on Translate",
       [](Film& film, const json::Value&, const std::string& text) {
         const json::Value edit = {{"n", 2}, {"text", text}, {"edited", true}};
         return film.studio.ok("translate_save",
                               {{"path", (film.dir / "film.km.srt").string()}, {"edits", json::Value::array({edit})}});
       }},
      {"on Voice",
       [](Film& film, const json::Value& draft, const std::string& text) {
         return film.studio.ok("voice_save", {{"dir", film.dir.string()}, {"draft", draft}, {"texts", {{"2", text}}}});
       }},
  };
  for (const Way& way : ways) {
    Film film;
    const json::Value dir = {{"dir", film.dir.string()}};
    // The file as the studio writes it, so that putting the line back gives its bytes again.
    film.studio.ok("voice_save",
                   {{"dir", film.dir.string()}, {"draft", json::Value::object()}, {"texts", {{"1", "abcd typed"}}}});
    const std::string earlier = testing::read_text(film.dir / "film.km.srt");

    json::Value draft = film.studio.ok("voice_open", dir)["draft"];
    draft["max_speed"] = 1.3;
    film.studio.ok("voice_save", {{"dir", film.dir.string()}, {"draft", draft}, {"texts", {{"2", "efgh typed"}}}});
    way.put_back(film, draft, "efgh ij");
    ASSERT_EQ(testing::read_text(film.dir / "film.km.srt"), earlier) << way.name;

    for (const bool restarted : {false, true}) {
      Studio again;
      Studio& studio = restarted ? again : film.studio;
      const json::Value shown = studio.ok("voice_open", dir)["draft"];
      EXPECT_EQ(json::read<voice::Draft>(json::compact(shown)).max_speed, 1.3f)
          << way.name << ", restarted " << restarted;
      if (!restarted) continue;
      const json::Value started = studio.ok("start_voice", film.req(shown));
      EXPECT_EQ(json::compact(started["settings"]["max_speed"]), json::compact(json::Value(static_cast<double>(1.3f))))
          << way.name;
      studio.wait_state(started["id"], "done");
      studio.settle(started["id"]);
    }
  }
}

}  // namespace
}  // namespace varnelle::commands::voice_test
