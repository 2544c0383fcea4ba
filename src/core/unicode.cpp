#include "core/unicode.hpp"

#include <unicode/ustring.h>

#include "core/utf8.hpp"

namespace varnelle::unicode {
namespace {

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
  std::u16string wide(text.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8::lossy(text);
  wide.resize(static_cast<std::size_t>(wide_len));

  // "" is the root locale: no language's special rules.
  std::u16string lowered(wide.size() + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "",
                           &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = u_strToLower(lowered.data(), n, wide.data(), wide_len, "", &status);
  }
  if (U_FAILURE(status)) return utf8::lossy(text);

  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), n, &status);
  out.resize(static_cast<std::size_t>(out_len));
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
