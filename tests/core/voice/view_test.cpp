/*
 * Checks the cache of voiced clips and the view built from it. The cache keeps files named by a
 * line's key beside the subtitles: a clip's length and peaks, the reason a line failed, and
 * sped-up copies. Opening a view reads the cues, plans them into lines with keys, looks each key
 * up in the cache and works out a state from what it finds and from the room before the next cue.
 * A snapshot of the cues stored for a track lets a later view tell which cues have changed since.
 */
#include <gtest/gtest.h>

#include "core/voice/cache.hpp"
#include "core/voice/view.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voice::view_test {
namespace {
namespace fs = std::filesystem;

TEST(VoiceCache, MetaReaderIsStrict) {
  struct Case { const char* text; std::optional<Meta> meta; };
  // Extra keys, the array form and trailing white space are accepted. A missing or repeated field,
  // a negative length, a peak that does not fit in a byte (300), text after the value or a short
  // array makes the whole file count as absent, with no error raised.
  const Case cases[] = {
      {R"({"ms":1500,"peaks":[0,50,100]})", Meta{1500, {0, 50, 100}}},
      {R"({"peaks":[],"ms":2,"extra":true})", Meta{2, {}}},
      {R"([7,[1,2]])", Meta{7, {1, 2}}},
      {"{\"ms\":1,\"peaks\":[]}  \n", Meta{1, {}}},
      {R"({"ms":1500})", std::nullopt},
      {R"({"ms":1,"ms":2,"peaks":[]})", std::nullopt},
      {R"({"ms":1,"peaks":[300]})", std::nullopt},
      {R"({"ms":-1,"peaks":[]})", std::nullopt},
      {R"({"ms":1,"peaks":[]} x)", std::nullopt},
      {R"([7])", std::nullopt},
      {"", std::nullopt},
  };
  const Cache cache{testing::temp_dir("cache")};
  for (const auto& c : cases) {
    // The same key is rewritten for each case, so meta must read the file anew each time.
    testing::write_text(cache.path("k", "json"), c.text);
    EXPECT_EQ(cache.meta("k"), c.meta) << c.text;
  }
  EXPECT_EQ(cache.meta("missing"), std::nullopt);
  json::Ordered j;
  to_json(j, Meta{1739, {3, 99}});
  EXPECT_EQ(json::compact(j), R"({"ms":1739,"peaks":[3,99]})");
}

TEST(VoiceCache, NamesItsFiles) {
  const Cache cache = Cache::for_srt("/films/A/film.km.srt");
  EXPECT_EQ(cache.dir, "/films/A/.work/voice-cache");
  // A bare file name gives a relative folder, with no leading slash.
  EXPECT_EQ(Cache::for_srt("film.km.srt").dir, ".work/voice-cache");
  EXPECT_EQ(cache.path("abc", "raw.wav"), "/films/A/.work/voice-cache/abc.raw.wav");
  // The speed is written with two decimals, so 1.15f, which a float holds only approximately,
  // still gives x1.15.
  EXPECT_EQ(cache.sped("abc", 1.2f), "/films/A/.work/voice-cache/abc-x1.20.wav");
  EXPECT_EQ(cache.sped("abc", 1.15f), "/films/A/.work/voice-cache/abc-x1.15.wav");

  // The checks from here on read and write files, so they need a real folder. Those above only
  // build paths.
  const Cache real{testing::temp_dir("cache")};
  EXPECT_EQ(real.error("k"), std::nullopt);
  real.fail("k", "Azure refused this line (400: bad).");
  EXPECT_EQ(real.error("k"), "Azure refused this line (400: bad).");
  real.fail("k", "\xff");
  EXPECT_EQ(real.error("k"), std::nullopt);  // not UTF-8: no reason

  // placed takes the sped-up copy only if it exists, and otherwise falls back to the clip at its
  // own speed.
  const Fit fast{0, 1.15f, Fit::Outcome::Fits};
  EXPECT_EQ(real.placed("k", fast), real.path("k", "wav"));  // the sped-up file is not there
  testing::write_text(real.sped("k", 1.15f), "x");
  EXPECT_EQ(real.placed("k", fast), real.sped("k", 1.15f));
  testing::write_text(real.sped("k", 1.0f), "x");
  EXPECT_EQ(real.placed("k", Fit{}), real.path("k", "wav"));  // 1.0 never takes a sped-up file
}

// A film folder with a Khmer subtitle file.
struct Film {
  fs::path dir = testing::temp_dir("film");
  fs::path srt = dir / "film.km.srt";
  explicit Film(const std::string& text) { testing::write_text(srt, text); }
};

// Each cue has a slot of 1500 ms. What differs is the room after it: 300 ms after cue 4 and 100 ms
// after cue 5. Cue 7 has a speaker but only spaces to say.
constexpr const char* kSeven =
    "1\n00:00:01,000 --> 00:00:02,500\n[S1] waiting\n\n"
    "2\n00:00:03,000 --> 00:00:04,500\n[S1] failed\n\n"
    "3\n00:00:05,000 --> 00:00:06,500\n[S2] ready\n\n"
    "4\n00:00:07,000 --> 00:00:08,500\n[S2] into the gap\n\n"
    "5\n00:00:08,800 --> 00:00:10,300\ntoo long\n\n"
    "6\n00:00:10,400 --> 00:00:11,900\n[S1] cut\n\n"
    "7\n00:00:22,000 --> 00:00:23,500\n[S1]    \n\n";

TEST(VoiceView, StatesComeFromTheCacheFiles) {
  Film film(kSeven);
  Draft draft;
  draft.overrun = Overrun::Gap;
  // Fixes go by cue number. This one replaces the draft's Gap rule with Cut for cue 6 alone.
  draft.fixes[6] = {std::nullopt, Overrun::Cut, 0};
  draft.fixes[7] = {std::nullopt, std::nullopt, 0};
  const VoiceChoice engine = VoiceChoice::fixture();
  // The keys the view will look up, with the draft completed as the view does it.
  Draft completed = draft;
  // Keys depend on the voice given to each speaker. Planning with the bare draft would give other
  // keys, and the files written below would not be found.
  complete(completed.cast, std::vector<std::string>{"all", "S1", "S2"}, {}, engine);
  const auto lines = plan(read_cues(film.srt), completed, engine, 0);
  const Cache cache = Cache::for_srt(film.srt);
  // Only the small JSON file is written and no sound, because the view judges a clip by its
  // recorded length.
  auto meta = [&](int i, std::uint64_t ms) {
    json::Ordered j;
    to_json(j, Meta{ms, {1, 2}});
    testing::write_text(cache.path(lines[i].key, "json"), json::compact(j));
  };
  meta(2, 1200);  // fits
  // A clip of 2000 ms would need a speed of 1.33 to fit in 1500 ms, but it is held at 1.15: 2000 /
  // 1.15 is 1739 ms, so 239 ms run over. After cue 4 that fits in the gap, after cue 5 it does
  // not.
  meta(3, 2000);  // 239 over, 300 of gap
  meta(4, 2000);  // 239 over, 100 of gap
  meta(5, 2000);  // cut
  meta(6, 900);   // a clip, but nothing to say
  cache.fail(lines[1].key, "The test engine was told to fail this line.");
  // Only cue 4 gets a sped-up file, so cue 5 shows what the view offers while that file is not
  // there.
  testing::write_text(cache.sped(lines[3].key, 1.15f), "x");

  const View view = open(film.srt, draft, engine, std::nullopt);
  std::vector<std::string> states;
  for (const CueView& c : view.cues) {
    json::Ordered s;
    to_json(s, c.state);
    states.push_back(s.get<std::string>());
  }
  // Cue 7 is empty although it has a clip, since having nothing to say outweighs what the cache
  // holds.
  EXPECT_EQ(states, (std::vector<std::string>{"waiting", "failed", "ready", "into_gap", "too_long", "cut", "empty"}));
  EXPECT_EQ(view.cues[1].reason, "The test engine was told to fail this line.");
  EXPECT_EQ(view.cues[1].clip, std::nullopt);
  EXPECT_EQ(view.cues[2].clip, cache.path(lines[2].key, "wav"));
  EXPECT_EQ(view.cues[2].voice_ms, 1200u);
  EXPECT_EQ(view.cues[2].peaks, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(view.cues[3].clip, cache.sped(lines[3].key, 1.15f));
  EXPECT_FLOAT_EQ(view.cues[3].speed, 1.15f);
  EXPECT_EQ(view.cues[3].over_ms, 239u);
  EXPECT_EQ(view.cues[4].clip, cache.path(lines[4].key, "wav"));  // no sped-up file yet
  // With no film length given, the total is the end of the last cue.
  EXPECT_EQ(view.total_ms, 23500u);
  EXPECT_EQ(view.tags, (std::vector<std::string>{"all", "S1", "S2"}));
  EXPECT_EQ(view.draft.cast, completed.cast);
  // <prosody pitch="-4st">waiting</prosody>: as Azure would be sent it (S1 is the second on its voice).
  EXPECT_EQ(view.cues[0].chars, 39u);
  EXPECT_FALSE(view.out_exists);
}

TEST(VoiceView, JsonWritesEveryKey) {
  Film film("1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  Draft draft;
  // Above the highest speed allowed. The cue below shows it brought down to 1.3.
  draft.max_speed = 2.0f;
  const View view = open(film.srt, draft, VoiceChoice::fixture(), 60000);
  json::Ordered j;
  to_json(j, view);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  // The order is compared as well as the names, which is why the ordered JSON type is used.
  EXPECT_EQ(keys, (std::vector<std::string>{"srt", "out", "out_exists", "draft", "speakers", "tags", "cues", "changed",
                                            "total_ms", "voices", "engine", "pitch_st", "pace"}));
  // Values that are not known yet are written as null and not left out. The gap of the last cue
  // runs to the end of the film: 60000 - 2000 is 58000.
  EXPECT_EQ(json::compact(j["cues"][0]),
            R"({"n":1,"start_ms":1000,"end_ms":2000,"speaker":null,"text":"hi","state":"waiting","voice_ms":null,)"
            R"("speed":1.0,"over_ms":0,"gap_ms":58000,"max_speed":1.3,"rule":"flag","peaks":[],"clip":null,)"
            R"("reason":null,"chars":2})");
  EXPECT_EQ(j["out"], (film.dir / "film.km.wav").string());
  EXPECT_EQ(j["total_ms"], 60000);
  EXPECT_EQ(json::compact(j["pitch_st"]), "[-12,7]");
  EXPECT_EQ(json::compact(j["pace"]), "[0.8,1.25]");
  EXPECT_EQ(j["engine"], "fixture");
  EXPECT_EQ(j["voices"].size(), 2u);
}

TEST(VoiceView, FilmWithoutCues) {
  Film film("no cues here\n");
  const View view = open(film.srt, Draft{}, VoiceChoice::kiri(), 42000);
  EXPECT_TRUE(view.cues.empty());
  EXPECT_TRUE(view.tags.empty());
  EXPECT_TRUE(view.changed.empty());
  EXPECT_EQ(view.total_ms, 42000u);
  // With neither cues nor a film length there is nothing to measure, so the total is 0.
  EXPECT_EQ(open(film.srt, Draft{}, VoiceChoice::kiri(), std::nullopt).total_ms, 0u);
  EXPECT_EQ(testing::error_text([&] { open(film.dir / "none.srt", Draft{}, VoiceChoice::kiri(), 0); }),
            "No such file or directory (os error 2)");
}

TEST(VoiceView, ChangedComparesWithTheSnapshot) {
  Film film("1\n00:00:01,000 --> 00:00:02,000\none\n\n2\n00:00:03,000 --> 00:00:04,000\ntwo\n\n"
            "7\n00:00:05,000 --> 00:00:06,000\n[S1] seven\n");
  const auto cues = read_cues(film.srt);
  EXPECT_TRUE(changed(film.srt, cues).empty());  // no snapshot yet

  const fs::path track = film.dir / "film.km.wav";
  // The snapshot is filed under the track's name, and changed finds it from the subtitle file's
  // path.
  write_snapshot(track, {cues[0], cues[1]});
  EXPECT_EQ(testing::read_text(film.dir / ".work/voice/film.km.wav.cues.json")
                .rfind(R"([{"n":1,"start_ms":1000,"end_ms":2000,"speaker":null,"text":"one"},)", 0),
            0u);
  // The result holds the cues' own numbers, not their positions: the third cue is number 7.
  EXPECT_EQ(changed(film.srt, cues), (std::vector<std::uint32_t>{7}));  // the snapshot lacks 7

  // One kind of change for each cue, in text, in time and in speaker, and each is enough to report
  // it.
  auto edited = cues;
  edited[0].text = "uno";
  edited[1].end_ms = 4500;
  edited[2].speaker = 2;
  write_snapshot(track, edited);
  EXPECT_EQ(changed(film.srt, cues), (std::vector<std::uint32_t>{1, 2, 7}));

  write_snapshot(track, cues);
  EXPECT_TRUE(changed(film.srt, cues).empty());
  // A damaged snapshot has the same effect as a missing one: no cue is reported and nothing is
  // thrown.
  testing::write_text(film.dir / ".work/voice/film.km.wav.cues.json", R"({"n":1})");
  EXPECT_TRUE(changed(film.srt, cues).empty());  // not a list of cues: as if none
}

}  // namespace
}  // namespace varnelle::voice::view_test
