// Unicode text helpers on UTF-8 strings, through ICU: the full lower-case
// mapping (root locale, not case folding), the White_Space property, and
// UTF-8 validity. Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::unicode {

// `text` in the full Unicode lower-case mapping of the root locale ("ẞ" becomes
// "ß", not "ss"). Invalid UTF-8 sequences become U+FFFD.
std::string lower(std::string_view text);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The maximal runs of characters that are not white space, in order.
std::vector<std::string_view> words(std::string_view text);

// `text` with leading and trailing white space removed.
std::string_view trim(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `bytes` decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace varnelle::unicode
