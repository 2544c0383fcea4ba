/*
 * Checks that a voice engine choice survives JSON, that each kind offers the expected voices and
 * ranges, and that characters are counted the way its engine bills them. The table tests run every
 * case through the same public calls, so a new engine needs a row in both. The last test goes
 * through speak() itself, using one refused voice for the VoxCPM2 kinds and one spoken line for
 * the test tones, to show that a choice leads to its own engine.
 */
#include <gtest/gtest.h>

#include "core/engines/voice/engine.hpp"
#include "core/voice/choice.hpp"
#include "support/error_text.hpp"
#include "support/kept.hpp"

namespace varnelle::voice {
namespace {
using testing::error_text;

// Parses the text and writes it back, so one string comparison covers both directions. An Error
// comes back as its text, which lets good and bad input share one table; an exception of another
// type would fail the test.
std::string read_text(const std::string& text) {
  try {
    return json::compact([&] {
      json::Ordered j;
      to_json(j, json::read<VoiceChoice>(text));
      return j;
    }());
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(VoiceChoice, JsonIsTaggedByKind) {
  struct Case { const char* in; const char* out; };
  // Columns count from 1 and mark where reading stopped. A missing `region` is noticed only at the
  // closing brace, character 16 of {"kind":"azure"}, while an unknown kind is reported at the end
  // of its value, column 15.
  const Case cases[] = {
      {R"({"region":"westus2","kind":"azure"})", R"({"kind":"azure","region":"westus2"})"},
      {R"({"kind":"kiri","region":"westus2"})", R"({"kind":"kiri"})"},  // the extra key is ignored
      {R"({"kind":"voxcpm"})", R"({"kind":"voxcpm"})"},
      {R"({"kind":"voxcpm_local"})", R"({"kind":"voxcpm_local"})"},
      {R"({"kind":"fixture"})", R"({"kind":"fixture"})"},
      {R"({"kind":"azure"})", "could not read JSON: missing field `region` at line 1 column 16"},
      {R"({"kind":"Azure","region":"x"})",
       "could not read JSON: unknown variant `Azure`, expected one of `azure`, `kiri`, `voxcpm`, `voxcpm_local`, "
       "`fixture` at line 1 column 15"},
      {R"({"region":"x"})", "could not read JSON: missing field `kind` at line 1 column 14"},
      {R"({"kind":"kiri","kind":"fixture"})", "could not read JSON: duplicate field `kind` at line 1 column 21"},
      {R"("kiri")", "could not read JSON: invalid type: string \"kiri\", expected internally tagged enum VoiceChoice "
                    "at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.in), c.out) << c.in;
}

TEST(VoiceChoice, EngineTable) {
  struct Case { VoiceChoice choice; const char* id; const char* label; const char* name; std::size_t voices;
                const char* first; int pitch_low, pitch_high; float pace_low, pace_high; };
  const Case cases[] = {
      {VoiceChoice::azure("southeastasia"), "azure_tts_neural", "Azure neural voices \u00B7 cloud", "Azure Speech", 2,
       "km-KH-PisethNeural", -12, 7, 0.8f, 1.25f},
      {VoiceChoice::kiri(), "kiritts", "Kiri TTS \u00B7 cloud", "Kiri TTS", 12, "Arun", 0, 0, 0.8f, 1.2f},
      {VoiceChoice::voxcpm(), "voxcpm", "VoxCPM2 \u00B7 demo Space", "VoxCPM2", 8,
       "design:A middle-aged man, deep voice, calm and steady tone", 0, 0, 1.0f, 1.0f},
      {VoiceChoice::voxcpm_local(), "voxcpm_local", "VoxCPM2 \u00B7 this computer", "VoxCPM2 on this computer", 8,
       "design:A middle-aged man, deep voice, calm and steady tone", 0, 0, 1.0f, 1.0f},
      {VoiceChoice::fixture(), "fixture", "Test tones \u00B7 nothing sent", "the test engine", 2, "km-KH-PisethNeural",
       -12, 7, 0.8f, 1.25f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.choice.id(), c.id);
    EXPECT_EQ(c.choice.label(), c.label);
    EXPECT_EQ(c.choice.name(), c.name);
    // A wrong count has to end the test here, because front() on an empty list is undefined.
    ASSERT_EQ(c.choice.voices().size(), c.voices) << c.id;
    EXPECT_EQ(c.choice.voices().front().id, c.first);
    // The table holds plain ints, so both ends are narrowed to match the int8_t pair that
    // pitch_range() is compared with.
    EXPECT_EQ(c.choice.pitch_range(), std::make_pair(std::int8_t(c.pitch_low), std::int8_t(c.pitch_high)));
    EXPECT_EQ(c.choice.pace_range(), std::make_pair(c.pace_low, c.pace_high));
  }
  json::Ordered voice;
  // Index 7 is the eighth of the twelve Kiri voices. An empty style list is still written, as [].
  to_json(voice, VoiceChoice::kiri().voices()[7]);
  EXPECT_EQ(json::compact(voice), R"({"id":"Maly","label":"Maly · female","gender":"female","styles":[]})");
}

TEST(VoiceChoice, CharsCountWhatTheEngineBills) {
  // The letter takes three bytes in UTF-8, so the expected 1 and 5 show that characters are
  // counted, not bytes. Kiri and VoxCPM2 leave out the outer spaces; Azure and the test tones
  // count them, 2 + 1 + 2.
  const std::string letter = "  \u1780  ";  // one Khmer letter with two spaces each side
  EXPECT_EQ(VoiceChoice::kiri().chars(letter, 0, 1.0f), 1u);
  EXPECT_EQ(VoiceChoice::voxcpm().chars(letter, 0, 1.0f), 1u);
  EXPECT_EQ(VoiceChoice::voxcpm_local().chars(letter, 0, 1.0f), 1u);
  EXPECT_EQ(VoiceChoice::azure("x").chars(letter, 0, 1.0f), 5u);
  EXPECT_EQ(VoiceChoice::fixture().chars(letter, 0, 1.0f), 5u);
  // <prosody rate="1.10">  ក  </prosody>
  EXPECT_EQ(VoiceChoice::azure("x").chars(letter, 0, 1.1f), 21u + 5 + 10);
  // Escaping is counted too: 1 for a, 5 for &amp; and 1 for b.
  EXPECT_EQ(VoiceChoice::fixture().chars("a&b", 0, 1.0f), 7u);  // a&amp;b
}

TEST(VoiceChoice, BothVoxcpmChoicesReachTheirEngine) {
  // A voice that is not designed is refused by the VoxCPM2 engine before it
  // sends or starts anything, whichever mode it runs in.
  const testing::Nowhere clip;
  for (const VoiceChoice& choice : {VoiceChoice::voxcpm(), VoiceChoice::voxcpm_local()}) {
    try {
      choice.speak("hello", "km-KH-PisethNeural", 0, 1.0f, clip.kept(), {});
      // Reached only when speak() returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << choice.id();
    } catch (const engines::SpeakError& e) {
      EXPECT_EQ(e.kind(), engines::SpeakError::Kind::Stop);
      EXPECT_EQ(e.error().text(), "`km-KH-PisethNeural` is not a VoxCPM2 voice. Choose a voice for this speaker again.");
    }
  }
  // The test tones speak, and what they say is kept as it comes.
  const std::string tone = VoiceChoice::fixture().speak("hello", "km-KH-PisethNeural", 0, 1.0f, clip.kept(), {});
  EXPECT_GT(tone.size(), 44u);
  // The shelf must hold the same bytes under the clip's name as speak() returned.
  EXPECT_EQ(clip.shelf.find(clip.name), tone);
}

}  // namespace
}  // namespace varnelle::voice
