/*
 * Checks that encode and decode undo one another, that encode gives fixed known texts, and that
 * decode throws on text outside the one accepted form.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include "support/error_text.hpp"

namespace varnelle::base64 {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  for (std::size_t n = 0; n <= 6; ++n) EXPECT_EQ(decode(encode(all.substr(250, n))), all.substr(250, n)) << n;
  EXPECT_EQ(decode(encode(all)), all);
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("\xFB\xFF"), "+/8=");
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  struct Case { const char* name; std::string text; };
  // Zh== holds the same byte as Zg==, but h is 33 (100001), so its four spare bits are 0001
  // instead of zero.
  const Case cases[] = {
      {"missing padding", "Zm9vYg"},
      {"white space", "Zm9v\nYg=="},
      {"blank inside", "Zm9v Yg=="},
      {"url alphabet", "-_8="},
      {"padding inside", "Zm=vYg=="},
      {"three padding characters", "Z==="},
      {"unused bits set after one byte", "Zh=="},
      {"unused bits set after two bytes", "Zm9vYmF="},
  };
  for (const auto& c : cases) EXPECT_NE(testing::error_text([&] { decode(c.text); }), "no error") << c.name;
  // These are eight characters, a multiple of four, so the error names the blank itself, with
  // positions counted from 0.
  EXPECT_EQ(testing::error_text([&] { decode("Zm9v Yg="); }), "invalid character 0x20 at position 4");
}

}  // namespace
}  // namespace varnelle::base64
