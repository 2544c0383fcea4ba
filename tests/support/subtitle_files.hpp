// Test support: subtitle files as other tools write them: the same two cues
// in each encoding a byte-order mark can announce, with a line of spaces
// after the timing line, and with a byte that is not UTF-8. Every reader of
// subtitle files must read each of them whole.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "core/media/srt.hpp"

namespace varnelle::testing {

struct SubtitleFile {
  const char* name;
  std::string bytes;
  std::vector<srt::Cue> cues;  // what the file says
};

// `text` (UTF-8) as code units of `width` bytes (2: UTF-16, 4: UTF-32) after
// the byte-order mark.
inline std::string encode_units(std::string_view text, std::size_t width, bool big_endian) {
  std::string out;
  const auto put = [&](char32_t unit) {
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t shift = 8 * (big_endian ? width - 1 - k : k);
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  };
  put(0xFEFF);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (width == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

inline std::vector<SubtitleFile> subtitle_files() {
  const std::string timing1 = "00:00:01,000 --> 00:00:02,000", timing2 = "00:00:03,000 --> 00:00:04,000";
  const std::string plain = "1\r\n" + timing1 + "\r\nសួស្តី 😀\r\nZanzibar\r\n\r\n2\r\n" + timing2 + "\r\nGood night\r\n";
  const std::vector<srt::Cue> cues = {{1, 1000, 2000, std::nullopt, "សួស្តី 😀\nZanzibar"},
                                      {2, 3000, 4000, std::nullopt, "Good night"}};
  std::vector<srt::Cue> replaced = cues;
  replaced[1].text = "Good \uFFFD night";
  return {
      {"utf-8", plain, cues},
      {"utf-8 with its mark", "\xEF\xBB\xBF" + plain, cues},
      {"utf-16 little-endian", encode_units(plain, 2, false), cues},
      {"utf-16 big-endian", encode_units(plain, 2, true), cues},
      {"utf-32 little-endian", encode_units(plain, 4, false), cues},
      {"utf-32 big-endian", encode_units(plain, 4, true), cues},
      {"spaces after the timing line",
       "1\n" + timing1 + "\n   \nសួស្តី 😀\nZanzibar\n\n2\n" + timing2 + "\n \t\n\u3000\nGood night\n", cues},
      {"a byte that is not utf-8", "1\n" + timing1 + "\nសួស្តី 😀\nZanzibar\n\n2\n" + timing2 + "\nGood \xFF night\n",
       replaced},
  };
}

}  // namespace varnelle::testing
