/*
 * Validity, word splitting and repair all walk the text through one decoder, which reports
 * malformed bytes as a negative value, so they agree on what is invalid. Lower-casing takes a byte
 * loop for ASCII and a trip through UTF-16 for other text, falling back to the repaired but
 * unlowered text when ICU reports a failure there. Splitting and trimming return views into the
 * caller's memory, so that text must outlive the result.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace varnelle::unicode {
namespace {

// Decodes the code point at `i`, moving `i` past it; invalid bytes give a negative value.
UChar32 next(std::string_view s, std::size_t& i) {
  // `i` must be below the text's size. The macro moves past at least one byte even on malformed
  // input, so the loops built on it end.
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(p, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool is_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

}  // namespace

std::string lower(std::string_view text) {
  // Most subtitle text is plain ASCII: lower it without the round trip through UTF-16.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // One unit per byte is enough: a four-byte character takes two units, and a replaced invalid
  // byte takes one.
  std::u16string wide(text.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return to_utf8_lossy(text);
  wide.resize(static_cast<std::size_t>(wide_len));

  // Lower-casing can lengthen text ("İ" becomes "i" plus a combining dot), hence the spare room.
  std::u16string lowered(wide.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "",
                           &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n), u'\0');
    // ICU functions return at once when handed a failed status, so without this reset the second
    // try would do nothing.
    status = U_ZERO_ERROR;
    n = u_strToLower(lowered.data(), n, wide.data(), wide_len, "", &status);
  }
  if (U_FAILURE(status)) return to_utf8_lossy(text);

  // A UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two units.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), n, &status);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const UChar32 c = next(text, i);
    // Malformed bytes count as not white, so they stay inside words.
    const bool white = c >= 0 && is_white_space(static_cast<char32_t>(c));
    if (white && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim(std::string_view text) {
  const auto w = words(text);
  if (w.empty()) return {};
  const char* begin = w.front().data();
  const char* end = w.back().data() + w.back().size();
  return {begin, static_cast<std::size_t>(end - begin)};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (next(text, i) < 0) return false;
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t at = i;
    if (next(bytes, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(at, i - at));
  }
  return out;
}

}  // namespace varnelle::unicode
