/*
 * Checks the path from subtitle text to judged voice clips without running an engine. Cues are
 * read from a file or built by hand, then plan joins them with a draft, an engine choice and the
 * film's length into lines. Each line carries a content key plus the speed limit, overrun rule and
 * gap that its fit later weighs against a clip's length. The tests share only two small helpers
 * and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "core/voice/lines.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::voice {
namespace {
namespace fs = std::filesystem;

// Times are in milliseconds. Leaving out the speaker makes a cue without a label, which takes the
// "all" cast entry.
srt::Cue cue(std::uint32_t n, std::uint64_t start, std::uint64_t end, std::optional<std::uint8_t> speaker = {},
             std::string text = "line") {
  return {n, start, end, speaker, std::move(text)};
}

// Keeps the first 24 hex digits, 96 bits of the SHA-256, which is the length of a line's key.
std::string key_of(const std::string& text) { return digest::sha256_hex(text).substr(0, 24); }

TEST(VoiceLines, ReadCuesReadsLossily) {
  const fs::path srt = testing::temp_dir("film") / "film.km.srt";
  // The literal is split after \xff because a hex escape takes in every hex digit that follows, so
  // the b would join it. The lone 0xFF byte is not valid UTF-8 and must come back as U+FFFD.
  testing::write_text(srt, "1\n00:00:01,000 --> 00:00:02,000\n[S2] a\xff" "b\n");
  const auto cues = read_cues(srt);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "a\uFFFDb");
  EXPECT_EQ(cues[0].speaker, 2);
  // Lossy reading covers bad bytes only: a missing file still raises an error.
  EXPECT_EQ(testing::error_text([&] { read_cues(srt.parent_path() / "none.srt"); }),
            "No such file or directory (os error 2)");
}

TEST(VoiceLines, LabelsComeNoSpeakerFirstThenByNumber) {
  // Speaker 2 appears twice but gives one label, and S10 must follow S2, which a plain string sort
  // would reverse.
  const std::vector<srt::Cue> cues = {cue(1, 0, 1, 10), cue(2, 0, 1, 2), cue(3, 0, 1), cue(4, 0, 1, 1),
                                      cue(5, 0, 1, 2)};
  EXPECT_EQ(labels_of(cues), (std::vector<std::string>{"all", "S1", "S2", "S10"}));
  EXPECT_TRUE(labels_of({}).empty());
}

TEST(VoiceLines, KeyIsTheContentOfTheRequest) {
  Draft draft;
  draft.cast["S1"] = {"km-KH-PisethNeural", -2, 0.95f};
  const VoiceChoice azure = VoiceChoice::azure("southeastasia");
  const auto lines = plan({cue(1, 0, 1000, 1, " hello ")}, draft, azure, 0);
  ASSERT_EQ(lines.size(), 1u);
  // Pins the helper to a fixed digest first, so the table below can build its expected keys with
  // it. The next check holds plan to the same constant.
  EXPECT_EQ(key_of("azure_tts_neural|km-KH-PisethNeural|-2|0.95|0|hello"), "9df7684410a5aa98a3234c12");
  EXPECT_EQ(lines[0].key, "9df7684410a5aa98a3234c12");

  // What enters the key: the engine, voice, clamped pitch and pace, take and trimmed text.
  struct Case { const char* name; std::map<std::string, CastEntry> cast; std::map<std::uint32_t, CueFix> fixes;
                VoiceChoice engine; srt::Cue cue; std::string key_text; };
  // 1.125f is exact in binary, so two decimals is a true tie and goes to the even 1.12.
  const Case cases[] = {
      {"no cast entry: the first voice", {}, {}, azure, cue(1, 0, 1000, 3, "hi"),
       "azure_tts_neural|km-KH-PisethNeural|0|1.00|0|hi"},
      {"azure clamps", {{"S1", {"km-KH-SreymomNeural", -20, 1.4f}}}, {}, azure, cue(1, 0, 1000, 1, "hi"),
       "azure_tts_neural|km-KH-SreymomNeural|-12|1.25|0|hi"},
      {"pace written from the exact float, ties to even", {{"all", {"km-KH-PisethNeural", 0, 1.125f}}}, {}, azure,
       cue(1, 0, 1000, {}, "hi"), "azure_tts_neural|km-KH-PisethNeural|0|1.12|0|hi"},
      {"kiri holds pitch at 0", {{"S1", {"Bora", 3, 0.5f}}}, {}, VoiceChoice::kiri(), cue(1, 0, 1000, 1, "hi"),
       "kiritts|Bora|0|0.80|0|hi"},
      {"voxcpm holds pace at 1", {{"S1", {"design:x", 3, 1.2f}}}, {}, VoiceChoice::voxcpm(), cue(1, 0, 1000, 1, "hi"),
       "voxcpm|design:x|0|1.00|0|hi"},
      {"a new take", {}, {{7, {std::nullopt, std::nullopt, 1}}}, VoiceChoice::fixture(), cue(7, 0, 1000, {}, "hi"),
       "fixture|km-KH-PisethNeural|0|1.00|1|hi"},
      {"times do not enter it", {}, {}, VoiceChoice::fixture(), cue(7, 5000, 9000, {}, "\thi\n"),
       "fixture|km-KH-PisethNeural|0|1.00|0|hi"},
  };
  for (const auto& c : cases) {
    Draft d;
    d.cast = c.cast;
    d.fixes = c.fixes;
    EXPECT_EQ(plan({c.cue}, d, c.engine, 0)[0].key, key_of(c.key_text)) << c.name;
  }
}

TEST(VoiceLines, PlanAppliesTheSpeedUpAndRuleOfEachCue) {
  Draft draft;
  // Above the ceiling on purpose: 2.0 is held to 1.3, while the 0.5 in cue 2's fix is raised to
  // 1.0.
  draft.max_speed = 2.0f;
  draft.overrun = Overrun::Gap;
  draft.fixes[2] = {0.5f, Overrun::Cut, 0};
  // A fix that sets only the take leaves speed and rule to the draft.
  draft.fixes[3] = {std::nullopt, std::nullopt, 4};
  const auto lines = plan({cue(1, 0, 1000), cue(2, 0, 1000), cue(3, 0, 1000)}, draft, VoiceChoice::fixture(), 0);
  EXPECT_FLOAT_EQ(lines[0].max_speed, 1.3f);
  EXPECT_EQ(lines[0].rule, Overrun::Gap);
  EXPECT_FLOAT_EQ(lines[1].max_speed, 1.0f);
  EXPECT_EQ(lines[1].rule, Overrun::Cut);
  EXPECT_FLOAT_EQ(lines[2].max_speed, 1.3f);
  EXPECT_EQ(lines[2].rule, Overrun::Gap);
}

TEST(VoiceLines, GapRunsToTheNextStartOrTheFilmsEnd) {
  const std::vector<srt::Cue> cues = {
      cue(1, 0, 1000),      // next start at or after 1000: 1500
      cue(2, 1500, 3000),   // overlapped by cue 3, whose start is before its end: the next is 4000
      cue(3, 2500, 3500),
      cue(4, 4000, 4000),   // zero length: its own start counts
      cue(5, 5000, 6000),   // the last: to the film's end
  };
  auto gaps = [&](std::uint64_t total) {
    std::vector<std::uint64_t> out;
    for (const Line& line : plan(cues, Draft{}, VoiceChoice::fixture(), total)) out.push_back(line.gap_ms);
    return out;
  };
  // With the film ending at 9000: 1500-1000, 4000-3000, 4000-3500, nothing for the empty cue, and
  // 9000-6000.
  EXPECT_EQ(gaps(9000), (std::vector<std::uint64_t>{500, 1000, 500, 0, 3000}));
  // The film ends before the last cue does, so its gap is 0 and the unsigned subtraction 5500-6000
  // must not wrap.
  EXPECT_EQ(gaps(5500), (std::vector<std::uint64_t>{500, 1000, 500, 0, 0}));
}

TEST(VoiceLines, FitSpeedsUpThenJudgesByTheRule) {
  using O = Fit::Outcome;
  struct Case { std::uint64_t start, end; float max_speed; Overrun rule; std::uint64_t gap, clip; Fit fit; };
  // Each expected Fit holds the milliseconds still over, the speed and the outcome. A 2400 ms clip
  // at 1.15 lasts about 2087 ms, 87 past its 2000 ms slot, so a gap of 87 takes it and 86 does
  // not. Speed is rounded up to hundredths: 2001 in 2000 needs 1.0005 and gets 1.01. Short clips
  // are not slowed, and an end before the start counts as no slot.
  const Case cases[] = {
      {0, 2000, 1.15f, Overrun::Flag, 0, 1900, {0, 1.0f, O::Fits}},
      {0, 2000, 1.15f, Overrun::Flag, 0, 2000, {0, 1.0f, O::Fits}},
      {0, 2000, 1.15f, Overrun::Flag, 0, 2300, {0, 1.15f, O::Fits}},       // exactly 1.15 times the slot
      {0, 2000, 1.15f, Overrun::Flag, 0, 2400, {87, 1.15f, O::TooLong}},   // needs 1.2, held at 1.15
      {0, 2000, 1.15f, Overrun::Gap, 87, 2400, {87, 1.15f, O::IntoGap}},
      {0, 2000, 1.15f, Overrun::Gap, 86, 2400, {87, 1.15f, O::TooLong}},
      {0, 2000, 1.15f, Overrun::Flag, 0, 2001, {0, 1.01f, O::Fits}},
      {0, 1500, 1.15f, Overrun::Gap, 300, 2000, {239, 1.15f, O::IntoGap}},
      {0, 1500, 1.15f, Overrun::Gap, 200, 2000, {239, 1.15f, O::TooLong}},
      {0, 1500, 1.15f, Overrun::Cut, 0, 2000, {239, 1.15f, O::Cut}},
      {500, 500, 1.3f, Overrun::Flag, 0, 130, {100, 1.3f, O::TooLong}},    // no slot: the largest speed
      {500, 400, 0.5f, Overrun::Cut, 0, 100, {100, 1.0f, O::Cut}},
  };
  for (const auto& c : cases) {
    Line line;
    line.cue = cue(1, c.start, c.end);
    line.max_speed = c.max_speed;
    line.rule = c.rule;
    line.gap_ms = c.gap;
    // Compares the whole Fit, so the speed must equal the expected float.
    EXPECT_EQ(line.fit(c.clip), c.fit) << c.clip << " in " << c.start << "-" << c.end;
  }
}

}  // namespace
}  // namespace varnelle::voice
