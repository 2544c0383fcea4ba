/*
 * Checks SHA-256 and hex output against fixed digests, for whole texts and for input fed in
 * pieces.
 */
#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace varnelle::digest {
namespace {

TEST(Digest, Sha256HexOfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the leading zero byte, which would end a plain C string.
  EXPECT_EQ(sha256_hex(std::string_view("\0\xFF", 2)), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");

  Sha256 pieces;  // a million "a" fed unevenly
  // Pieces grow 1, 4, 13, 40 and so on, and std::min trims the last to reach the million exactly.
  for (std::size_t fed = 0, step = 1; fed < 1'000'000; fed += step, step = step * 3 % 9973 + 1)
    pieces.update(std::string(std::min(step, 1'000'000 - fed), 'a'));
  EXPECT_EQ(pieces.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, HexWritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hex(std::string_view("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
  EXPECT_EQ(hex(""), "");
}

}  // namespace
}  // namespace varnelle::digest
