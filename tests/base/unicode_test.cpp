/*
 * Checks lower-casing and word splitting of UTF-8 text. A table fixes the special cases by hand,
 * and a sweep then compares `lower` with ICU's own mapping for each Unicode character, which
 * catches what the table does not list.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/unicode.hpp"

namespace varnelle::unicode {

TEST(UnicodeLower, FullMappingNotFolding) {
  struct Case { const char* name; const char* text; const char* lower; bool valid; };
  // "B" is a separate literal because the \xff escape would otherwise take it in as another hex
  // digit.
  const Case cases[] = {
      {"ascii", "Hello WORLD 42", "hello world 42", true},
      {"khmer has no case", "ភាពយន្ត ខ្មែរ", "ភាពយន្ត ខ្មែរ", true},
      {"accents", "ÇA VA ÉTÉ", "ça va été", true},
      {"capital sharp s lowers to sharp s", "STRAẞE", "straße", true},
      {"dotted capital I becomes two characters", "İSTANBUL", "i\u0307stanbul", true},
      {"sigma takes its final form at a word's end", "ΟΔΟΣ ΚΑΙ ΣΑΣ", "οδος και σας", true},
      {"sigma after latin letters", "AΣ", "aς", true},
      {"invalid bytes", "A\xff" "B", "a\uFFFD" "b", false},
      {"invalid bytes with a sigma", "Σ\xff", "σ\uFFFD", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a `lower` that leaves it unset fails.
    bool valid = !c.valid;
    EXPECT_EQ(lower(c.text, &valid), c.lower) << c.name;
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

// The character-by-character path agrees with ICU's whole-string mapping for
// every scalar value, alone and between two capital letters. The values are
// cut into four ranges that ctest runs side by side, as a sanitizer build
// takes long over all of them.
class UnicodeLowerRange : public ::testing::TestWithParam<int> {};

TEST_P(UnicodeLowerRange, AgreesWithIcuForEveryCharacter) {
  constexpr UChar32 kValues = 0x110000;
  // 0x110000 divides evenly by 4, so the quarters meet without a gap and the last ends just after
  // U+10FFFF.
  const UChar32 first = kValues / 4 * GetParam();
  const UChar32 end = kValues / 4 * (GetParam() + 1);
  const auto icu_lower = [](const std::string& s) {
    // UTF-16 needs no more units than UTF-8 has bytes, and the output gets extra room because
    // lower-casing can lengthen text. The empty locale below selects ICU's root rules, free of
    // language-specific mappings.
    std::u16string wide(s.size() + 4, u'\0'), out(3 * s.size() + 8, u'\0');
    int32_t wn = 0;
    UErrorCode st = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wn, s.data(), static_cast<int32_t>(s.size()), &st);
    const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), wide.data(), wn, "", &st);
    std::string utf8(static_cast<std::size_t>(n) * 3 + 4, '\0');
    int32_t un = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &un, out.data(), n, &st);
    utf8.resize(static_cast<std::size_t>(un));
    return utf8;
  };
  int mismatches = 0;
  // Stops after about five mismatches, so one broad fault does not flood the log.
  for (UChar32 c = first; c < end && mismatches < 5; ++c) {
    // Surrogates are not characters and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    one.assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    // The neighbours matter because sigma lowers differently at a word's end.
    for (const std::string& s : {one, "A" + one + "B"}) {
      if (lower(s) != icu_lower(s)) {
        ++mismatches;
        ADD_FAILURE() << "U+" << std::hex << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Quarters, UnicodeLowerRange, ::testing::Range(0, 4));

TEST(UnicodeWords, SplitOnAnyWhiteSpace) {
  // The separators include the ideographic space, the no-break space and a tab; runs of them yield
  // no empty words.
  EXPECT_EQ(words(" a\u3000b\u00A0c\td  "), (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_TRUE(words(" \u2003 ").empty());
}

}  // namespace varnelle::unicode
