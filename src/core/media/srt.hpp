// Subtitle cue files: reading and writing SRT.
// parse() never fails: what it cannot read it skips, and the rest is kept.
// It takes files from other tools (byte-order mark, any line ends, "." for
// ",", times without hours, missing blank lines or cue numbers). write()
// always writes one fixed form; a cue's speaker travels as a leading "[S<n>] ".
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace varnelle::srt {

struct Cue {
  std::uint32_t n = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::uint8_t> speaker;  // 1 to 32
  std::string text;                     // lines joined by "\n", without the speaker tag

  bool operator==(const Cue&) const = default;
};

// One time value ("01:02:03,004", "02:03.4", "1:02:03") in milliseconds.
std::optional<std::uint64_t> parse_time(std::string_view value);
// One "start --> end" line; text after the end time is ignored.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_timing(std::string_view line);

// The text of a subtitle file's bytes, as UTF-8: UTF-16 or UTF-32 (either
// byte order) when the file starts with that byte-order mark, else UTF-8;
// invalid sequences become U+FFFD. Every reader of subtitle files decodes
// with this, so they all read a file alike.
std::string decode(std::string bytes);
// Whether decode() takes `bytes` as UTF-8 (they carry no UTF-16 or UTF-32
// byte-order mark), so that their ASCII bytes are the text's ASCII characters.
bool read_as_utf8(std::string_view bytes);

std::vector<Cue> parse(std::string_view text);
std::string write(const std::vector<Cue>& cues);

// A cue's text as write() puts it down: each line trimmed of white space,
// empty lines dropped.
std::string clean_text(std::string_view text);

// The cues of the subtitle file at `path`: its bytes through decode() (bad
// sequences replaced, never refused), then parse(). The one reader of
// subtitle files for every job that takes them. Throws Error::io when the
// file cannot be read.
std::vector<Cue> read_file(const std::filesystem::path& path);
// The same from a subtitle file's bytes already read.
std::vector<Cue> from_bytes(std::string bytes);

// The JSON form {n, start_ms, end_ms, speaker (null when none), text}; an
// array of the five values in that order reads too.
void to_json(json::Ordered& j, const Cue& cue);
void read_record(const json::Reader& r, Cue& cue);
// The five keys at the top level of an enclosing record, before its own keys.
void write_cue_fields(json::Ordered& j, const Cue& cue);
void read_cue_fields(const json::Reader& r, Cue& cue);

}  // namespace varnelle::srt
