// Case-blind text matching on UTF-8: the full Unicode lower-case mapping
// (root locale, through ICU; not case folding, so "ẞ" lowers to "ß", never
// "ss") and the words of a query. Thread-safe: no shared state.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::unicode {

// `text` in the full lower-case mapping; invalid sequences become U+FFFD and,
// when `valid` is given, set it to false.
std::string lower(std::string_view text, bool* valid = nullptr);

// The maximal runs of characters that are not Unicode white space, in order.
std::vector<std::string_view> words(std::string_view text);

}  // namespace varnelle::unicode
