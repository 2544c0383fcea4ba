// The Voice screen's rules: which engine, which subtitle file, and what a
// start checks, in its order, before its job is built.
#include "core/voice/start.hpp"

#include <gtest/gtest.h>

#include "core/voice/parts.hpp"
#include "fakes/fake_program.hpp"
#include "fakes/voice_service.hpp"
#include "support/error_text.hpp"
#include "support/studio.hpp"
#include "support/voice_run.hpp"

namespace varnelle::voice::start_test {
namespace {
namespace fs = std::filesystem;
using fakes::ScopedEnv;
using testing::error_text;

TEST(VoiceStart, EngineFromTheSettingsComparedExactly) {
  // The variable overrides the settings, so it is cleared in case the surroundings have it set.
  ScopedEnv no_fixture("VARNELLE_VOICE_FIXTURE", std::nullopt);
  struct Case { const char* name; VoiceChoice engine; };
  // Names are matched letter for letter. "Kiri" is not "kiri", so it falls through to Azure with
  // the region from the settings.
  const Case cases[] = {
      {"kiri", VoiceChoice::kiri()},
      {"Kiri", VoiceChoice::azure("westus2")},
      {"voxcpm", VoiceChoice::voxcpm()},
      {"voxcpm_local", VoiceChoice::voxcpm_local()},
      {"azure", VoiceChoice::azure("westus2")},
  };
  varnelle::Settings settings = varnelle::Settings::defaults();
  settings.azure_region = "westus2";
  for (const auto& c : cases) {
    settings.voice_engine = c.name;
    EXPECT_EQ(engine(settings), c.engine) << c.name;
  }
  // The settings still say azure from the last case, which shows that the variable wins over them.
  ScopedEnv fixture("VARNELLE_VOICE_FIXTURE", "");
  EXPECT_EQ(engine(settings), VoiceChoice::fixture());
}

TEST(VoiceStart, TheStemsSubtitlesElseTheNewestRecorded) {
  struct Case { const char* name; std::vector<std::pair<const char*, std::uint64_t>> files; const char* chosen; };
  // A file named after the stem wins even over a later record. Otherwise the highest made_at
  // decides, and files with no record fall back to the last path in order. Files that do not end
  // in .km.srt are not candidates.
  const Case cases[] = {
      {"the stem's file wins", {{"film.km.srt", 0}, {"late.km.srt", 900}}, "film.km.srt"},
      {"the newest record", {{"a.km.srt", 100}, {"b.km.srt", 50}}, "a.km.srt"},
      {"unrecorded: the last path", {{"a.km.srt", 0}, {"b.km.srt", 0}, {"c.en.srt", 0}}, "b.km.srt"},
      {"none", {{"film.en.srt", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    manifest::Film film{testing::temp_dir("film"), {}};
    film.manifest.stem = "film";
    for (const auto& [name, made_at] : c.files) {
      testing::write_text(film.path(name), "");
      // A zero in the table means the file is on disk but the manifest has no entry for it.
      if (made_at) film.manifest.files[name].made_at = made_at;
    }
    const auto srt = srt_of(film);
    if (c.chosen)
      EXPECT_EQ(srt, film.path(c.chosen)) << c.name;
    else
      EXPECT_FALSE(srt) << c.name;
  }
}

TEST(VoiceStart, ReadsAStartAsAnObjectOrAnArray) {
  struct Case { const char* text; std::string outcome; };
  // An object may leave out confirmed_usd and carry unknown keys, but an array must have all three
  // elements, with null for no amount. A repeated key is refused in the request and in the draft
  // inside it, and the column is where the repeated name ends: 28 for the second "dir".
  const Case cases[] = {
      {R"({"dir":"/f","draft":{},"confirmed_usd":3})", "ok"},
      {R"({"dir":"/f","draft":{},"other":1})", "ok"},
      {R"(["/f",{},null])", "ok"},
      {R"(["/f",{}])", "could not read JSON: invalid length 2, expected struct StartVoice with 3 elements at line 1 column 9"},
      {R"({"dir":"/f","draft":{"max_speed":1,"max_speed":2}})",
       "could not read JSON: duplicate field `max_speed` at line 1 column 46"},
      {R"({"dir":"/f","draft":{},"dir":"/g"})", "could not read JSON: duplicate field `dir` at line 1 column 28"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text([&] { json::read<StartVoice>(c.text); }), c.outcome == "ok" ? "no error" : c.outcome)
        << c.text;
  EXPECT_EQ(json::read<StartVoice>(R"({"dir":"/f","draft":{},"confirmed_usd":3})").confirmed_usd, 3.0);
}

// A film whose two cues bill 8 characters, with settings of the test's own.
struct Film {
  testing::Studio studio;
  fs::path dir = testing::temp_dir("film");
  fs::path srt = dir / "film.km.srt";
  // Declared before url, which takes its address from it.
  fakes::VoiceService kiri{"/audio/speech"};
  ScopedEnv url{"VARNELLE_KIRI_URL", kiri.url()};
  ScopedEnv no_fixture{"VARNELLE_VOICE_FIXTURE", std::nullopt};

  Film() {
    testing::write_text(dir / "film.json", R"({"version":1,"title":"F","stem":"film","created_at":1})");
    // The speaker tag is not billed: "abcd" and "efgh" make the 8 characters.
    testing::write_text(srt, "1\n00:00:01,000 --> 00:00:02,000\n[S1] abcd\n\n2\n00:00:03,000 --> 00:00:04,000\nefgh\n");
    varnelle::Settings settings = varnelle::Settings::defaults();
    settings.voice_engine = "kiri";
    settings.rates["kiritts"] = 400'000;  // 8 characters: 3.20 USD
    // The estimate of 3.20 is above this limit, so a start has to be confirmed.
    settings.dont_ask_under_usd = 1;
    settings.save(studio.shell.config_dir());
  }
  StartVoice req(std::optional<double> confirmed = {}) const { return {dir, Draft{}, confirmed}; }
  // True once a start has left anything in the film's work folder, so a refused start can be shown
  // to have written nothing.
  bool touched() const { return fs::exists(dir / ".work" / "voice") || fs::exists(dir / ".work" / "jobs"); }
  void finish(const jobs::Job& job) { studio.settle(job.id); }
};

TEST(VoiceStart, TheKeyThenTheCostGateThenTheJob) {
  Film film;
  EXPECT_DOUBLE_EQ(quote_run(film.studio.app, film.dir, Draft{}).estimate->usd, 3.2);
  // Both the key and the confirmation are missing here, and the message shows that the key is
  // checked first.
  EXPECT_EQ(error_text([&] { start(film.studio.app, film.req()); }), "Add your Kiri TTS key first.");
  EXPECT_FALSE(film.touched());
  film.studio.keys.set(keys::KeyId::Kiri, "k");
  EXPECT_EQ(error_text([&] { start(film.studio.app, film.req()); }), "Confirm the estimated cost before starting.");
  EXPECT_FALSE(film.touched());

  const jobs::Job job = start(film.studio.app, film.req(0.01));  // any accepted amount will do
  EXPECT_EQ(job.id, job_id(film.dir / "film.km.wav"));
  EXPECT_EQ(job.parts_total, 3u);
  // The start also saved the draft it used, filed under the track it will write.
  EXPECT_TRUE(load_draft(film.dir / "film.km.wav"));
  film.finish(job);
  // One request for each of the two cues.
  EXPECT_EQ(film.kiri.answered(), 2u);
}

TEST(VoiceStart, EveryCueVoicedStartsWithoutAKeyOrASheet) {
  Film film;
  // The draft has to be completed as start completes it, since the clip keys come from the plan
  // and other settings would give keys that start does not look up.
  const Settings planned = settings(film.srt, Draft{}, VoiceChoice::kiri(), {});
  for (const Line& line : plan(read_cues(film.srt), planned.draft, planned.engine, 4000))
    testing::put_clip(Cache::for_srt(film.srt), line.key, wav::Samples(4800, 100));
  // With a clip cached for each cue there is nothing to buy, so neither the missing key nor the
  // missing confirmation stops the start, and the service is not called.
  const jobs::Job job = start(film.studio.app, film.req());
  film.finish(job);
  EXPECT_EQ(film.kiri.answered(), 0u);
  EXPECT_TRUE(fs::exists(film.dir / "film.km.wav"));
}

TEST(VoiceStart, FilmsWithoutKhmerSubtitles) {
  Film film;
  fs::remove(film.srt);
  // A missing subtitle file is an ordinary state for the view, which returns nothing. The calls
  // below need the file and throw.
  EXPECT_FALSE(view(film.dir, std::nullopt, VoiceChoice::kiri()));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { start(film.studio.app, film.req()); },
           [&] { quote_run(film.studio.app, film.dir, Draft{}); },
           [&] { keep_track(film.dir); },
           [&] { save_view(film.studio.app, film.dir, Draft{}, {}); },
           [&] { listened(film.dir); },
       })
    EXPECT_EQ(error_text(call), "This film has no .km.srt.");
  // With the subtitle file back in place, listened gets past its first check and stops at the next
  // one, the missing film.
  testing::write_text(film.srt, "");
  EXPECT_EQ(error_text([&] { listened(film.dir); }), "This film has no video or audio file to listen to.");
}

}  // namespace
}  // namespace varnelle::voice::start_test
