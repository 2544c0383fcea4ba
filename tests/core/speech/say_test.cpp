/*
 * Checks the arithmetic that decides whether a text can be spoken within its cue. Text is counted
 * in units, a rate in units per second is looked up, and both are weighed against the cue's
 * milliseconds to tell whether the text is too long or how many units fit. The rate is sought in
 * steps: the speaker's own, then the overall one, then the base of 8.0. A timing file that is
 * missing or faulty leads to that base, not to an error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/speech/say.hpp"
#include "support/error_text.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace varnelle::say {
namespace {
namespace fs = std::filesystem;

// The same cases the page's length marks are tested with.
TEST(SayUnits, CountsEveryCaseOfTheSharedTable) {
  const fs::path table = fs::path(__FILE__).parent_path() / "../../data/say_units.json";
  const json::Value cases = json::parse(read_bytes(table));
  // Keeps the loop below from passing without checking anything if the table is emptied.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) EXPECT_EQ(units(c["text"].get<std::string>()), c["units"].get<double>()) << c["name"];
}

TEST(SayUnits, MalformedBytesCountNothingAndDoNotHideALetter) {
  EXPECT_EQ(units("\xff\xe1\x9e\x80"), 1.0);  // a stray byte, then U+1780
  EXPECT_EQ(units("\xe1\x9f\x92\xff\xe1\x9e\x80"), 1.0);  // the coeng, a stray byte, then U+1780
}

// Writes only the timing file. The returned subtitle path does not exist on disk, so load has to
// work from its name: film.km.srt leads to film.km.voice-timing.json.
fs::path km_srt_with_rates(const std::string& rates_text) {
  const fs::path dir = varnelle::testing::temp_dir("rates");
  varnelle::testing::write_text(dir / "film.km.voice-timing.json", rates_text);
  return dir / "film.km.srt";
}

TEST(SpeechRates, LoadsTheTimingFileBesideTheVoiceTrackAndFallsBack) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no timing file
    std::optional<std::uint8_t> speaker;
    double rate;
  };
  // The three rates differ from each other and from the base 8.0, so the result tells which one
  // was picked.
  const std::string measured = R"({"default": 9.5, "speakers": {"S2": 6.0, "all": 4.0}})";
  // Speaker n is looked up under the key "S" plus n in plain decimal. An unusable rate drops one
  // step: -3 for S1 gives the overall 7, and 0 with a null default gives 8.0. A file that does not
  // parse, or repeats a key, yields no rates at all.
  const Case cases[] = {
      {"no timing file", std::nullopt, 1, 8.0},
      {"no timing file, no speaker", std::nullopt, std::nullopt, 8.0},
      {"the speaker's own rate", measured, 2, 6.0},
      {"another speaker takes the overall rate", measured, 1, 9.5},
      {"a cue without a speaker takes the overall rate, never \"all\"", measured, std::nullopt, 9.5},
      {"a zero rate falls back to the base rate", R"({"default": null, "speakers": {"S1": 0}})", 1, 8.0},
      {"a negative rate falls back to the overall rate", R"({"default": 7, "speakers": {"S1": -3}})", 1, 7.0},
      {"a speaker written as null", R"({"default": 7, "speakers": {"S1": null, "S2": 5}})", 2, 5.0},
      {"speaker 10 is not speaker 1", R"({"speakers": {"S10": 3, "S1": 4}})", 10, 3.0},
      {"a speaker key with a leading zero is not asked for", R"({"speakers": {"S01": 3}})", 1, 8.0},
      {"unknown keys are ignored", R"({"default": 6.5, "measured_at": 17})", 1, 6.5},
      {"an empty object", "{}", 1, 8.0},
      {"a JSON string", R"("fast")", 1, 8.0},
      {"a bare number", "9.5", std::nullopt, 8.0},
      {"a key given twice", R"({"default": 6, "default": 7})", std::nullopt, 8.0},
      {"malformed JSON", R"({"default": )", std::nullopt, 8.0},
      {"a rate that is not a number", R"({"speakers": {"S1": "9"}})", 1, 8.0},
  };
  for (const auto& c : cases) {
    const fs::path srt = c.file ? km_srt_with_rates(*c.file) : varnelle::testing::temp_dir("none") / "film.km.srt";
    EXPECT_EQ(SpeechRates::load(srt).rate(c.speaker), c.rate) << c.name;
  }
  // A folder where the file should be is no rates either.
  const fs::path dir = varnelle::testing::temp_dir("folder");
  fs::create_directories(dir / "film.km.voice-timing.json");
  EXPECT_EQ(SpeechRates::load(dir / "film.km.srt"), SpeechRates{});
}

TEST(SpeechRates, NonFiniteRatesAreIgnored) {
  // A test such as "rate <= 0" is false for NaN, so non-finite values need their own check. Here
  // NaN is passed over first, then infinity, leaving 8.0.
  SpeechRates rates{std::numeric_limits<double>::infinity(), {{"S1", std::nan("")}}};
  EXPECT_EQ(rates.rate(1), 8.0);
  rates.default_rate = 7.5;
  EXPECT_EQ(rates.rate(1), 7.5);
}

TEST(SpeechRates, WritesDefaultFirstAndSpeakersInByteOrder) {
  EXPECT_EQ(json::pretty(json::Ordered(SpeechRates{})), "{\n  \"default\": null,\n  \"speakers\": {}\n}");
  // Byte order puts "S10" before "S2" because '1' is less than '2', and "all" last because
  // capitals precede small letters.
  const SpeechRates rates{8.0, {{"S2", 6.25}, {"S10", 7.0}, {"all", 5.5}}};
  const std::string text = json::compact(json::Ordered(rates));
  EXPECT_EQ(text, R"({"default":8.0,"speakers":{"S10":7.0,"S2":6.25,"all":5.5}})");
  EXPECT_EQ(json::read<SpeechRates>(text), rates);
  EXPECT_EQ(json::compact(json::Value(rates)), text);
}

TEST(SpeechRates, TooLongAndBudgetAtTheBoundaries) {
  const SpeechRates base;                                  // 8.0 units per second
  const SpeechRates tenth{10.0, {}};
  const std::string ten = "\u1780\u1780\u1780\u1780\u1780\u1780\u1780\u1780\u1780\u1780";
  const std::string eleven = ten + "\u1781";
  // The rates are held by reference, so base and tenth must outlive the table.
  struct Case { const char* name; const SpeechRates& rates; std::string text; std::uint64_t ms; bool too_long; };
  // A text may run to 110 % of its cue. Ten units at 8 per second take 1250 ms: 1136 ms allows
  // 1249.6, too little, while 1137 ms allows 1250.7. Eleven units at 10 per second take 1100 ms,
  // exactly the limit for 1000 ms, and still fit.
  const Case cases[] = {
      {"10 units at 8/s in 1136 ms", base, ten, 1136, true},
      {"10 units at 8/s in 1137 ms", base, ten, 1137, false},
      {"exactly 110 % of the cue", tenth, eleven, 1000, false},
      {"one unit in 0 ms", base, "a a", 0, true},
      {"no units in 0 ms", base, "\u17b6 !", 0, false},
      {"no units at all", base, "", 1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rates.too_long(c.text, std::nullopt, c.ms), c.too_long) << c.name;

  struct Budget { std::uint64_t ms; std::uint32_t units; };
  // The budget is rate times seconds, rounded down but at least 1: 8 × 0.249 = 1.992 gives 1, and
  // 0 ms also gives 1.
  for (const auto& b : {Budget{1500, 12}, Budget{250, 2}, Budget{249, 1}, Budget{0, 1}})
    EXPECT_EQ(base.budget(std::nullopt, b.ms), b.units) << b.ms;
  // Plain unsigned subtraction would wrap to a huge length here; a budget of 1 shows that it does
  // not.
  EXPECT_EQ(base.budget(std::nullopt, cue_ms(5000, 4000)), 1u) << "an end before the start";
  EXPECT_EQ(cue_ms(4000, 5250), 1250u);
  // The product is far beyond 32 bits, so the result must stop at the maximum instead of wrapping.
  EXPECT_EQ(base.budget(std::nullopt, std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint32_t>::max());
  const SpeechRates by_speaker{std::nullopt, {{"S3", 4.0}}};
  EXPECT_EQ(by_speaker.budget(3, 1500), 6u);
  // Seven units at 4 per second take 1750 ms, above the 1650 ms that a 1500 ms cue allows.
  EXPECT_TRUE(by_speaker.too_long("\u1780\u1780\u1780\u1780\u1780\u1780\u1780", 3, 1500));
}

}  // namespace
}  // namespace varnelle::say
