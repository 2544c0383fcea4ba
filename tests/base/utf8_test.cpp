/*
 * Checks the UTF-8 helpers: repairing bad bytes, trimming, taking lines and cutting to a byte
 * limit. Inputs are mostly spelt as raw bytes, so that broken and multi-byte sequences are exact.
 */
#include <gtest/gtest.h>

#include <vector>
#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace varnelle::utf8 {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(lossy("a\xC3\xA9z"), "a\xC3\xA9z");
  EXPECT_EQ(lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy("\xE2\x82"), "\xEF\xBF\xBD");                                 // cut short: one replacement
  // ED cannot be followed by A0, so each of the three bytes is replaced on its own, whereas E2 82
  // above is a proper beginning and shares one replacement.
  EXPECT_EQ(lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");                    // overlong
  // The length is explicit because the text holds a zero byte. The two bytes of the cut-short
  // character become three, so 10 bytes turn into 11.
  EXPECT_EQ(lossy(std::string_view("a\0\xF0\x9F\x98\x80" "b\xE2\x82z", 10)),
            std::string("a\0\xF0\x9F\x98\x80" "b\xEF\xBF\xBDz", 11));
}

TEST(Utf8Trim, UnicodeForPeoplesTextAsciiForMachineText) {
  struct Case { const char* text; const char* unicode; const char* ascii; };
  const Case cases[] = {
      {" \t\n\v\f\r key \r\n", "key", "key"},
      {"\xC2\xA0key\xE3\x80\x80", "key", "\xC2\xA0key\xE3\x80\x80"},  // no-break and ideographic space
      {"\xC2\x85 a b \xE2\x80\xA9", "a b", "\xC2\x85 a b \xE2\x80\xA9"},
      {" \xFF \x80", "\xFF \x80", "\xFF \x80"},  // stray bytes are not white space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero-width space is not White_Space
      {" \r\n ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.unicode) << c.text;
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << c.text;
  }
}

TEST(Utf8Trim, WhiteSpaceIsUnicodesWhiteSpaceProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Asserted, so the sweep over all characters ends at the first disagreement with ICU.
    ASSERT_EQ(is_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c))) << std::hex << c;
  }
}

TEST(Utf8Lines, TakesOneLineAtATime) {
  // `take_line` shortens `text` as it goes, which is what ends the loop. The empty line is kept,
  // and the last line loses its \r even without a \n.
  std::string_view text = "a\r\nb\n\nc\r";
  std::vector<std::string_view> lines;
  while (!text.empty()) lines.push_back(take_line(text));
  EXPECT_EQ(lines, (std::vector<std::string_view>{"a", "b", "", "c"}));
}

TEST(Utf8Cut, EndsAtACharacterWithinTheBytes) {
  struct Case { std::string_view text; std::size_t max; std::string_view cut; };
  // A character that does not fit whole is dropped: 5 bytes hold one 3-byte Khmer letter, and 3
  // bytes hold no emoji at all.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"\u1780\u1781", 5, "\u1780"},  // Khmer: 3 bytes each
      {"\u1780\u1781", 6, "\u1780\u1781"},
      {"a\U0001F3AC", 4, "a"},  // an emoji: 4 bytes
      {"\U0001F3AC", 3, ""},
      {"a\xFF\xFE" "b", 2, "a\xFF"},  // a bad byte counts as one character
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_bytes(c.text, c.max), c.cut) << c.text << " " << c.max;
}

}  // namespace
}  // namespace varnelle::utf8
