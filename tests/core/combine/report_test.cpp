/*
 * Tests the checks made on a film's voice track: its length against the picture, lines that sound
 * on past their end, and speakers who share a voice. sounds() turns ffmpeg's silence messages into
 * spans of sound, the shape overruns() compares with the cue times, and findings come out as Look
 * entries of a time in ms and a note. The rest covers cutting subtitles to a span, reading a
 * Report back from JSON and finding the recorded cast.
 */
#include "core/combine/report.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/library/manifest.hpp"
#include "support/error_text.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"

namespace varnelle::combine {
namespace {
namespace fs = std::filesystem;
using testing::error_text;

srt::Cue cue(std::uint64_t start_ms, std::uint64_t end_ms, std::optional<std::uint8_t> speaker = std::nullopt,
             std::string text = "line") {
  return {0, start_ms, end_ms, speaker, std::move(text)};
}

TEST(CombineReport, ChecksTheLengthWithTheOffset) {
  struct Case { double video, voice; std::int32_t offset; double diff; bool matches; };
  // The difference is voice plus offset minus video, with the offset in ms: 100.25 + 0.25 - 100 =
  // 0.5 still matches, while 0.6 does not. A voice that ends a second early fails too, so the size
  // counts and not the sign.
  const Case cases[] = {
      {100.0, 100.25, 250, 0.5, true}, {100.0, 100.75, 0, 0.75, false}, {100.0, 100.0, -1000, -1.0, false},
      {100.0, 100.4, 0, 0.4, true},    {100.0, 100.6, 0, 0.6, false},   {100.0, 99.0, 1000, 0.0, true},
  };
  for (const auto& c : cases) {
    const LengthCheck l = length_check(c.video, c.voice, c.offset);
    EXPECT_NEAR(l.diff_s, c.diff, 1e-9) << c.voice << " " << c.offset;
    EXPECT_EQ(l.matches, c.matches) << c.voice << " " << c.offset;
  }
  // NaN must count as no match. A check that only looked for a difference above the limit would
  // let it through, as NaN is not above anything.
  EXPECT_FALSE(length_check(std::numeric_limits<double>::quiet_NaN(), 1, 0).matches);
}

TEST(CombineReport, FindsTheSoundBetweenSilences) {
  using Spans = std::vector<std::pair<double, double>>;
  // A silence_start closes the open span and a silence_end opens the next. The start at 0 lies
  // before the span opened at 4, so that one is dropped and the next opens at 5.25. The N/A start
  // closes nothing, which lets the last span run to the given length of 9.
  const std::string detected =
      "[silencedetect @ 0x1] silence_start: 2.5\r\n"
      "size=N/A time=00:00:03.00\n"
      "[silencedetect @ 0x1] silence_end: 4 | silence_duration: 1.5\n"
      "[silencedetect @ 0x1] silence_start: 0\n"  // a silence at the very start adds no span
      "[silencedetect @ 0x1] silence_end: 5.25 | silence_duration: 1.25\n"
      "[silencedetect @ 0x1] silence_start: N/A\n";
  EXPECT_EQ(sounds(detected, 9), (Spans{{0, 2.5}, {5.25, 9}}));
  EXPECT_EQ(sounds(detected + "[silencedetect @ 0x1] silence_start: 8.5\n", 9), (Spans{{0, 2.5}, {5.25, 8.5}}));
  EXPECT_EQ(sounds("", 3), (Spans{{0, 3}}));
  EXPECT_EQ(sounds("silence_start: 0\n", 3), Spans{});
}

TEST(CombineReport, LooksAtLinesThatRunIntoTheGap) {
  using Spans = std::vector<std::pair<double, double>>;
  struct Case { const char* name; std::vector<srt::Cue> cues; Spans spans; std::vector<Look> looks; };
  // 0.15 s past the end passes and 0.2 s is noted, counted no further than the next cue: sound to
  // 10.3 after an end at 10.0 is 0.24 s when the next cue starts at 10.24, and prints as 0.2. In
  // doubles 10.2 - 10.0 comes out just under 0.2, so the last case fails without some tolerance or
  // rounding.
  const Case cases[] = {
      {"0.15 s past is fine", {cue(9000, 10000, 2), cue(12000, 13000)}, {{9.0, 10.15}}, {}},
      {"limited by the next cue", {cue(9000, 10000, 2), cue(10240, 11000)}, {{9.0, 10.3}},
       {{9000, "S2 runs 0.2 s into the next gap."}}},
      {"a gap to the next cue", {cue(9000, 10000), cue(12000, 13000)}, {{9.0, 10.3}},
       {{9000, "This line runs 0.3 s into the next gap."}}},
      {"the last cue has no limit", {cue(1000, 2000, 4)}, {{1.5, 4.0}}, {{1000, "S4 runs 2.0 s into the next gap."}}},
      {"an end inside silence", {cue(0, 5000, 1)}, {{0, 4.9}, {5.1, 9}}, {}},
      {"only the first span across the end counts", {cue(0, 2000)}, {{1.0, 2.1}, {1.5, 3.0}}, {}},
      {"exactly 0.2 s from decimal times", {cue(0, 10000)}, {{9.0, 10.2}},
       {{0, "This line runs 0.2 s into the next gap."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(overruns(c.cues, c.spans), c.looks) << c.name;
}

TEST(CombineReport, LooksAtSpeakersWhoShareAVoice) {
  const std::vector<srt::Cue> cues{cue(0, 1000, 1), cue(1000, 2000, 2), cue(2000, 3000, 3), cue(3000, 4000, 1),
                                   cue(4000, 5000, 4), cue(5000, 6000),   cue(6000, 7000, 5), cue(7000, 8000, 6)};
  // An entry is either the voice's name alone or an object that may hold a voice; S6 has only a
  // pitch and so shares with nobody. The "all" entry is no speaker and must not be named as one.
  const std::map<std::string, json::Value> cast{
      {"S1", {{"voice", "km-A"}, {"pitch_st", 0}}}, {"S2", "km-B"}, {"S3", {{"voice", "km-A"}}},
      {"S4", {{"voice", "km-A"}}},                  {"S5", "km-B"}, {"S6", {{"pitch_st", 1}}},
      {"all", "km-A"}};
  // A shared voice gets one note, at the first line of the second speaker to use it. S1 speaks at
  // 0 and S3 at 2000, so km-A is noted at 2000, and S4's own first line at 4000 adds nothing.
  EXPECT_EQ(shared_voices(cues, cast), (std::vector<Look>{
                                           {2000, "First line from S3, who shares a voice with S1 and S4."},
                                           {6000, "First line from S5, who shares a voice with S2."},
                                       }));
  EXPECT_TRUE(shared_voices(cues, {{"all", "km-A"}}).empty());
}

TEST(CombineReport, CutsTheViewerSubtitlesToTheSpan) {
  const std::vector<srt::Cue> cues{cue(580000, 590000, 1, "before"), cue(590000, 605000, 2, "across"),
                                   cue(610000, 612000, std::nullopt, "inside"), cue(719000, 725000, 1, "cut"),
                                   cue(720000, 730000, 1, "after")};
  // The span is 600000 to 720000 ms and times count from its start: 590000-605000 becomes 0-5000,
  // and 719000-725000 is cut to 119000-120000. A cue that starts right at the end is left out.
  EXPECT_EQ(viewer_subs(cues, 600000, 120000),
            "1\n00:00:00,000 --> 00:00:05,000\nacross\n\n"
            "2\n00:00:10,000 --> 00:00:12,000\ninside\n\n"
            "3\n00:01:59,000 --> 00:02:00,000\ncut\n\n");
  EXPECT_EQ(srt::parse(viewer_subs(cues, 0, std::nullopt)).size(), 5u);
  // This cue went in with speaker 2; the label is not written for viewers, so none reads back.
  EXPECT_EQ(srt::parse(viewer_subs(cues, 0, std::nullopt))[1].speaker, std::nullopt);
}

TEST(CombineReport, ReadsBackAsWritten) {
  Report report{12, {-16.1, -2.0, 5.5, -26.3, -16.0, -1.6, 0.1, "linear"}, {10.0, 10.5, 0.5, true}, 7, 2, 1,
                {{1500, "S1 runs 0.4 s into the next gap."}}};
  const std::string text = json::pretty(json::Ordered(report));
  EXPECT_EQ(text.rfind("{\n  \"took_s\": 12,\n  \"loudness\": {\n    \"input_i\"", 0), 0u) << text;
  EXPECT_EQ(json::read<Report>(text), report);

  // An absent count and a null one both read as no value, and both are written back as null.
  json::Value no_counts = json::parse(text);
  no_counts.erase("speakers");
  no_counts["cues"] = nullptr;
  const Report counted = json::read<Report>(no_counts.dump());
  EXPECT_FALSE(counted.cues);
  EXPECT_FALSE(counted.speakers);
  EXPECT_NE(json::compact(json::Ordered(counted)).find(R"("cues":null,"speakers":null)"), std::string::npos);

  // A Report also reads from plain arrays by position, so the order of its fields is part of the
  // format.
  const std::string arrays =
      R"([3,[-1,-2,-3,-4,-5,-6,-7,""],[1,2,3,false],null,null,0,[[5,"n"]]])";
  EXPECT_EQ(json::read<Report>(arrays).look, (std::vector<Look>{{5, "n"}}));

  struct Bad { std::string text; std::string error; };
  json::Value no_look = json::parse(text);
  no_look.erase("look");
  json::Value fraction = json::parse(text);
  fraction["took_s"] = 12.5;
  const Bad bads[] = {
      {no_look.dump(), "missing field `look`"},
      {fraction.dump(), "invalid type: floating point `12.5`, expected u64"},
      {R"({"took_s":1,"took_s":2})", "duplicate field `took_s`"},
      {text + " x", "could not read JSON"},
  };
  for (const auto& b : bads) {
    const std::string got = error_text([&] { json::read<Report>(b.text); });
    EXPECT_NE(got.find(b.error), std::string::npos) << b.text << " → " << got;
  }
}

TEST(CombineReport, FindsTheCastRecordedForTheVoice) {
  const fs::path dir = testing::temp_dir("Film");
  EXPECT_FALSE(cast_of(dir / "film.km.wav")) << "no film";
  manifest::Film film{dir, {}};
  film.manifest.title = "Film";
  film.manifest.stem = "film";
  film.save();
  EXPECT_FALSE(cast_of(dir / "film.km.wav")) << "no record";
  film.record("film.km.wav", Tool::Voice, json::parse(R"({"engine":"azure"})"), {});
  EXPECT_FALSE(cast_of(dir / "film.km.wav")) << "no cast";
  film.record("film.km.wav", Tool::Voice, json::parse(R"({"cast":{"S1":{"voice":"a"},"all":{"voice":"b"}}})"), {});
  const auto cast = cast_of(dir / "film.km.wav");
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->size(), 2u);
  EXPECT_EQ(cast->at("S1")["voice"], "a");
  EXPECT_FALSE(cast_of("film.km.wav")) << "no folder";
}

TEST(CombineReport, ScansTheVoiceForSilence) {
  const fs::path dir = testing::temp_dir("voice");
  // A second of tone, half a second of silence, and half a second of tone.
  ASSERT_TRUE(testing::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-f", "lavfi", "-i",
                                   "anullsrc=r=48000:cl=mono:d=0.5", "-f", "lavfi", "-i",
                                   "sine=frequency=300:duration=0.5", "-filter_complex",
                                   "[0][1][2]concat=n=3:v=0:a=1", "-ar", "48000", "-ac", "1",
                                   (dir / "voice.wav").string()}));
  const auto spans = sounds(silences(dir / "voice.wav"), 2.0);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_NEAR(spans[0].second, 1.0, 0.02);
  EXPECT_NEAR(spans[1].first, 1.5, 0.02);
  EXPECT_EQ(spans[1].second, 2.0);
  // A file that ffmpeg cannot open does not throw here: its complaint comes back as the text that
  // sounds() would be given.
  EXPECT_NE(silences(dir / "none.wav").find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace varnelle::combine
