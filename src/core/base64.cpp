/*
 * Turns bytes into Base64 text and back. encode() takes three bytes at a time as four characters
 * of 6 bits; decode() collects 6 bits per character and gives out a byte whenever 8 are held. Both
 * rest on the one alphabet, whose reverse table is built from it at compile time.
 */
#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/error.hpp"

namespace varnelle::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  // -1 marks a character outside the alphabet. "=" is one of them, so decode() must strip the
  // padding before it looks characters up.
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return values;
}();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise spread its
    // sign over the higher bits. "Man" is 0x4D616E and gives "TWFu".
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string decode(std::string_view text) {
  if (text.size() % 4 != 0)
    throw Error::message(fmt::format("the length {} is not a multiple of 4", text.size()));
  std::size_t padding = 0;
  // A text that is not empty has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      throw Error::message(c == '=' ? fmt::format("padding inside the text at position {}", i)
                                    : fmt::format("invalid character 0x{:02x} at position {}", c, i));
    }
    // Old bits are not cleared but shifted out at the top; just the low `held` bits count, and
    // there are at most 12. For "TR==", 4 bits remain after the first byte, 0001, so the text is
    // refused.
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // Whatever is left over must be zero: another text would decode the same.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    throw Error::message(fmt::format("the last character at position {} is not canonical", data - 1));
  return out;
}

}  // namespace varnelle::base64
