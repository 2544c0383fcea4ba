#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/media/srt.hpp"
#include "support/subtitle_files.hpp"

namespace varnelle {
namespace {

using srt::Cue;

TEST(SrtTime, ReadsTheFormsToolsWrite) {
  struct Case { const char* value; std::optional<std::uint64_t> ms; };
  const Case cases[] = {
      {"00:00:01,000", 1000},
      {"00:01.500", 1500},
      {"1:02:03,4", 3723400},
      {"1:02:04", 3724000},
      {"00:00:01,05", 1050},
      {"00:00:01,123456", 1123},      // cut, not rounded
      {"00:00:01,000abc", 1000},      // only three fraction characters count
      {"75:90", 4590000},             // no upper limit on minutes or seconds
      {"+1: 02 :03", 3723000},        // pieces are trimmed and may carry a plus
      {"00:00:01,12x", std::nullopt},
      {"00:00:01,00\xC3\xA9", std::nullopt},  // the cut would split a character
      {"12", std::nullopt},            // one piece
      {"1:2:3:4", std::nullopt},
      {"::1", std::nullopt},
      {"-1:00", std::nullopt},
      {"99999999999999999999:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(srt::parse_time(c.value), c.ms) << c.value;
}

TEST(SrtTime, ReadsTimingLines) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  struct Case { const char* line; std::optional<Pair> timing; };
  const Case cases[] = {
      {"00:01.500 --> 00:03.250", Pair{1500, 3250}},
      {"00:00:01,000 --> 00:00:02,000 X1:100 X2:200", Pair{1000, 2000}},
      {"00:00:01,000-->00:00:02,000", Pair{1000, 2000}},
      {"00:00:01,000 -> 00:00:02,000", std::nullopt},
      {"00:00:01,000 -->", std::nullopt},
      {"00:00:01,000 --> nonsense", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(srt::parse_timing(c.line), c.timing) << c.line;
}

TEST(SrtParse, ToleratesOtherToolsFiles) {
  const std::string plain = "1\n00:00:01,000 --> 00:00:02,000\nHello\nthere\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
  const std::vector<Cue> expected = {{1, 1000, 2000, std::nullopt, "Hello\nthere"},
                                     {2, 3000, 4000, std::nullopt, "World"}};
  struct Case { const char* name; std::string text; };
  const Case cases[] = {
      {"plain", plain},
      {"byte order mark and windows line ends",
       "\xEF\xBB\xBF" "1\r\n00:00:01,000 --> 00:00:02,000\r\nHello\r\nthere\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nWorld\r\n"},
      {"lone carriage returns",
       "1\r00:00:01,000 --> 00:00:02,000\rHello\rthere\r\r2\r00:00:03,000 --> 00:00:04,000\rWorld"},
      {"runs of blank lines and stray spaces",
       "\n\n  1  \n 00:00:01,000 --> 00:00:02,000 \n Hello \n there\n\n\n\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n\n\n"},
      {"missing numbers",
       "00:00:01,000 --> 00:00:02,000\nHello\nthere\n\n00:00:03,000 --> 00:00:04,000\nWorld\n"},
      {"missing blank line before the next number",
       "1\n00:00:01,000 --> 00:00:02,000\nHello\nthere\n2\n00:00:03,000 --> 00:00:04,000\nWorld"},
      {"a broken block between two good ones",
       "1\n00:00:01,000 --> 00:00:02,000\nHello\nthere\n\n7\n00:00:xx,000 --> 00:00:02,500\nLost\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(srt::parse(c.text), expected) << c.name;
}

TEST(SrtDecode, OtherToolsFilesReadWhole) {
  for (const auto& file : testing::subtitle_files())
    EXPECT_EQ(srt::parse(srt::decode(file.bytes)), file.cues) << file.name;
}

TEST(SrtDecode, BrokenUnitsBecomeReplacementCharacters) {
  using namespace std::string_literals;
  struct Case { const char* name; std::string bytes; std::string text; };
  const Case cases[] = {
      {"utf-16 lone high surrogate", "\xFF\xFE" "a\0\x3D\xD8" "b\0"s, "a\uFFFDb"},
      {"utf-16 lone low surrogate", "\xFE\xFF" "\0a\xDE\x00\0b"s, "a\uFFFDb"},
      {"utf-16 odd last byte", "\xFF\xFE" "a\0b"s, "a\uFFFD"},
      {"utf-32 past U+10FFFF", "\xFF\xFE\0\0" "a\0\0\0\0\0\x11\0"s, "a\uFFFD"},
      {"utf-32 surrogate", "\0\0\xFE\xFF" "\0\0\xD8\0"s, "\uFFFD"},
      {"utf-32 cut-off unit", "\xFF\xFE\0\0" "a\0\0\0b\0"s, "a\uFFFD"},
      {"utf-8 overlong form", "a\xC0\xAFz", "a\uFFFD\uFFFDz"},
      {"just a mark", "\xFE\xFF", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(srt::decode(c.bytes), c.text) << c.name;
}

TEST(SrtParse, NumbersAndTextEnds) {
  // A missing number counts on from the last cue; a number line only ends a
  // text when a timing line follows it.
  const auto cues = srt::parse(
      "7\n00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nB\n42 apples\n42\n\n"
      "00:00:05,000 --> 00:00:06,000\n42\n00:00:07,000 --> 00:00:08,000\nC\n"
      "00:00:09,000 --> 00:00:10,000\nD\n");
  ASSERT_EQ(cues.size(), 5u);
  EXPECT_EQ(cues[0].n, 7u);
  EXPECT_EQ(cues[1].n, 8u);
  EXPECT_EQ(cues[1].text, "B\n42 apples\n42");
  EXPECT_EQ(cues[2].n, 9u);
  EXPECT_EQ(cues[2].text, "");  // its only line was the next cue's number
  EXPECT_EQ(cues[3].n, 42u);
  EXPECT_EQ(cues[3].text, "C");
  EXPECT_EQ(cues[4].n, 43u);  // a timing line without a blank line before it
  EXPECT_TRUE(srt::parse("").empty());
  EXPECT_TRUE(srt::parse("just some words\n\nand more\n").empty());
}

TEST(SrtParse, SpeakerTags) {
  struct Case { const char* text; std::optional<std::uint8_t> speaker; const char* rest; };
  const Case cases[] = {
      {"[S3] Hi", 3, "Hi"},     {"[S3]", 3, ""},           {"[S03]Hi", 3, "Hi"},
      {"[S+32] Hi", 32, "Hi"},  {"[S0] Hi", {}, "[S0] Hi"}, {"[S33] Hi", {}, "[S33] Hi"},
      {"[S256] Hi", {}, "[S256] Hi"}, {"[S] Hi", {}, "[S] Hi"}, {"[S 3] Hi", {}, "[S 3] Hi"},
      {"[S3 Hi", {}, "[S3 Hi"}, {"Hi [S3]", {}, "Hi [S3]"},
  };
  for (const auto& c : cases) {
    const auto cues = srt::parse(std::string("00:00:01,000 --> 00:00:02,000\n") + c.text + "\n");
    ASSERT_EQ(cues.size(), 1u) << c.text;
    EXPECT_EQ(cues[0].speaker, c.speaker) << c.text;
    EXPECT_EQ(cues[0].text, c.rest) << c.text;
  }
  // The tag's trailing white space includes the line feed to the next line.
  EXPECT_EQ(srt::parse("00:00:01,000 --> 00:00:02,000\n[S2]\nHi\n")[0].text, "Hi");
}

TEST(SrtWrite, FixedForm) {
  EXPECT_EQ(srt::write({}), "");
  EXPECT_EQ(srt::write({{1, 3723004, 360000000, 2, "  one \n\n   two  "}, {2, 0, 1, std::nullopt, ""}}),
            "1\n01:02:03,004 --> 100:00:00,000\n[S2] one\ntwo\n\n"
            "2\n00:00:00,000 --> 00:00:00,001\n\n\n");
}

TEST(SrtWrite, RoundTrips) {
  const std::vector<Cue> cues = {
      {1, 0, 999, 1, "Hello"},
      {2, 1000, 2500, std::nullopt, "two\nlines"},
      {3, 2500, 2500, 32, ""},
      {4, 2600, 2700, std::nullopt, ""},
      {5, 3600000, 3600001, 7, "ខ្មែរ 中文"},
      {6, 7200000, 7300000, std::nullopt, "12"},
  };
  EXPECT_EQ(srt::parse(srt::write(cues)), cues);
}

}  // namespace
}  // namespace varnelle

namespace varnelle {
namespace {

TEST(SrtCueJson, ObjectOrArrayWithItsFaults) {
  json::Ordered j;
  srt::to_json(j, srt::Cue{3, 10, 20, std::nullopt, "Hi"});
  EXPECT_EQ(json::compact(j), R"({"n":3,"start_ms":10,"end_ms":20,"speaker":null,"text":"Hi"})");
  const srt::Cue cue{3, 10, 20, 2, "Hi"};
  EXPECT_EQ(json::read<srt::Cue>(R"({"text":"Hi","speaker":2,"end_ms":20,"start_ms":10,"n":3,"x":1})"), cue);
  EXPECT_EQ(json::read<srt::Cue>(R"([3,10,20,2,"Hi"])"), cue);
  EXPECT_EQ(json::read<srt::Cue>(R"({"n":3,"start_ms":10,"end_ms":20,"text":"Hi"})").speaker, std::nullopt);
  const auto error = [](std::string text) {
    try {
      json::read<srt::Cue>(std::move(text));
    } catch (const Error& e) {
      return e.text();
    }
    return std::string("(read)");
  };
  EXPECT_EQ(error(R"({"n":3,"start_ms":10,"text":"Hi"})"), "could not read JSON: missing field `end_ms` at line 1 column 33");
  EXPECT_THAT(error(R"({"n":3,"n":4,"start_ms":10,"end_ms":20,"text":"Hi"})"), ::testing::HasSubstr("duplicate field `n`"));
  EXPECT_THAT(error(R"([3,10,20,"Hi"])"), ::testing::HasSubstr("invalid length 4"));
}

}  // namespace
}  // namespace varnelle
