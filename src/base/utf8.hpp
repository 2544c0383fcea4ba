// UTF-8 text helpers every layer shares: checking and decoding bytes (one
// character, or a whole text with the bad sequences replaced), white space,
// trimming and counting characters.
// Malformed bytes never throw: they decode as U+FFFD.
// Thread-safe: no shared state.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace varnelle::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid(std::string_view bytes);

// `bytes` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD:
// what a helper program wrote, a file name, a reply body, made readable.
std::string lossy(std::string_view bytes);

// Decodes the character starting at `i` and moves `i` past it; a malformed
// sequence decodes as U+FFFD and `i` moves past its maximal invalid part.
char32_t next(std::string_view text, std::size_t& i);

// Appends the UTF-8 bytes of `c`, a Unicode scalar value.
void append(std::string& out, char32_t c);

// True when `byte` starts a character (is not a continuation byte).
inline bool starts_char(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// Unicode's White_Space property.
bool is_space(char32_t c);

// Without Unicode White_Space at both ends, at the start or at the end: how
// people's text is trimmed (keys, names, cue texts).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Without ASCII white space (space, \t, \n, \v, \f, \r) at both ends, every
// other byte kept: how machine-made text is trimmed (a helper's error output,
// a signature file, an HTTP header line).
std::string_view trim_ascii(std::string_view text);

// The last character of `text` (U+0000 when it is empty), and its start.
char32_t last(std::string_view text, std::size_t* start = nullptr);

// Number of characters (Unicode scalar values).
std::size_t count(std::string_view text);

// The longest start of `text` that holds at most `max_bytes` bytes and ends
// at a character boundary: a name cut to what a file system allows.
std::string_view cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The next line of `text`, without its line feed or a carriage return before
// it, and `text` moved past it: how a helper program's output is read line
// by line. Call while `text` is not empty.
std::string_view take_line(std::string_view& text);

}  // namespace varnelle::utf8
