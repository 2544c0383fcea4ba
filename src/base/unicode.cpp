#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/utf8.hpp"

namespace varnelle::unicode {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kCapitalIWithDot = 0x0130;

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  (void)error;  // a lower-case mapping is always a valid scalar value
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < size;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

// The whole text through ICU: needed only when a capital sigma's form
// depends on its neighbours.
std::string lower_in_context(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string wide(text.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  wide.resize(static_cast<std::size_t>(wide_len));

  std::u16string lowered(wide.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  // "" is the root locale: no language's own rules.
  int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "",
                           &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(lowered.data(), n, wide.data(), wide_len, "", &status);
  }
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), n, &status);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

// Character by character, which is the full mapping exactly: outside a
// language's own rules, the full lower case of a character is its simple one
// except for U+0130 (two characters) and the capital sigma (which depends on
// its neighbours, so a text holding one goes through ICU whole).
std::string lower(std::string_view text, bool* valid) {
  if (valid) *valid = true;
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < size;) {
    if (p[i] < 0x80) {
      const char ch = static_cast<char>(p[i++]);
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
      continue;
    }
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, size, c);
    if (c < 0) {
      if (valid) *valid = false;
      out += "\xEF\xBF\xBD";
    } else if (c == kCapitalSigma) {
      if (valid) *valid = is_valid(text);
      return lower_in_context(text);
    } else if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";
    } else if (const UChar32 lc = u_tolower(c); lc == c) {
      out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    } else {
      append_utf8(out, lc);
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool white = utf8::is_space(utf8::next(text, i));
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

}  // namespace varnelle::unicode
