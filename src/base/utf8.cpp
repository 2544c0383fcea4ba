/*
 * Decodes, encodes, checks and trims UTF-8 held in byte strings. Most of the helpers walk the text
 * with next, which moves forward by at least one byte even on malformed input, so their loops end.
 * valid does its own decoding instead, because it needs a yes or no and can skip ASCII quickly.
 * The trimming and cutting functions return views into the caller's bytes, which must outlive
 * them.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace varnelle::utf8 {

// The index must be below text.size(), since the first byte is read unchecked. Example: E2 82 AC
// starts with 2, then takes in six bits from each following byte, giving 0x82 and then 0x20AC.
char32_t next(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, c = b0 & 0x0F;
    // The narrowed second byte rules out bad values before they are built: after E0 and F0
    // overlong forms, after ED surrogates, after F4 values past U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    const unsigned char allowed_lo = n == 0 ? lo : 0x80, allowed_hi = n == 0 ? hi : 0xBF;
    if (k >= text.size() || byte(k) < allowed_lo || byte(k) > allowed_hi) {
      // In E2 82 41 the index stops at 41, so the letter A is still read as a character of its
      // own.
      i = k;  // the maximal invalid part ends before the byte that broke it
      return kReplacement;
    }
    c = (c << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t k = i;
    // Decoding moves k, not i, so i still points at the first character to keep.
    if (!is_space(next(text, k))) break;
    i = k;
  }
  return text.substr(i);
}

char32_t last(std::string_view text, std::size_t* start) {
  if (text.empty()) {
    if (start) *start = 0;
    return 0;
  }
  // Steps back over continuation bytes, looking at four bytes at most, the longest a character can
  // be.
  std::size_t i = text.size() - 1;
  while (i > 0 && !starts_char(static_cast<unsigned char>(text[i])) && text.size() - i < 4) --i;
  std::size_t k = i;
  char32_t c = next(text, k);
  // For `a` followed by a stray 80, the step back lands on `a`, which ends before the text does.
  // The stray byte is then reported alone, with its own start.
  if (k != text.size()) {  // a broken tail: its last byte stands alone
    i = text.size() - 1;
    c = kReplacement;
  }
  if (start) *start = i;
  return c;
}

std::string_view trim_end(std::string_view text) {
  std::size_t start = 0;
  while (!text.empty() && is_space(last(text, &start))) text = text.substr(0, start);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  // All blank: the search from the end would find nothing either, and the length below would be
  // meaningless.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t ascii = i;  // runs of ASCII, the usual case, go in whole
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    text.append(bytes.substr(i, ascii - i));
    if ((i = ascii) == bytes.size()) break;
    const std::size_t from = i;
    // A genuine U+FFFD in the input also lands here, and is written back as the same three bytes.
    if (next(bytes, i) == kReplacement)
      text.append("\xEF\xBF\xBD");
    else
      text.append(bytes.substr(from, i - from));
  }
  return text;
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next(text, i);
  return n;
}

std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    next(text, i);
    // Only whole characters move the end: `aé` cut to 2 bytes gives `a`, as é would end at byte 3.
    if (i > max_bytes) break;
    end = i;
  }
  return text.substr(0, end);
}

std::string_view take_line(std::string_view& text) {
  const auto nl = text.find('\n');
  // Without a line feed, nl is npos and the rest of the text is the line; the text is then left
  // empty.
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time: most text is mostly ASCII.
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so byte order does not matter. On a
      // hit, the code below takes single bytes until one character past ASCII is checked.
      if (word & 0x8080808080808080) break;
    }
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte only sets the length here. C0 AF gets through, folds to 0x2F and is refused
    // below as overlong.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads len bytes without checking the end.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace varnelle::utf8
