/*
 * Turns SubRip subtitle bytes into cues, and cues back into subtitle text or JSON records.
 * read_file() hands its bytes to from_bytes(), which sends them through decode() to get UTF-8 and
 * then through parse(). parse() goes from one timing line to the next and takes the number above
 * each only if there is one. write() puts the speaker in front of the text as a tag, which parse()
 * takes off again for speakers 1 to 32. Times are whole milliseconds throughout.
 */
#include "core/media/srt.hpp"

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace varnelle::srt {
namespace {

// a * mul + add, or none when either step passes 64 bits, so that an absurdly large hour makes
// parse_time() fail and does not wrap round to a small time.
std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t mul, std::uint64_t add) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, mul, &out) || __builtin_add_overflow(out, add, &out)) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view s) { return utf8::trim(s); }

// Splits at "\n"; a final line feed makes no extra empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into `text`, which has to outlive them; parse() keeps `unified` in scope
  // for that reason.
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = text.find('\n', from);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  return lines;
}

// "[S3] Hi" gives speaker 3 and "Hi"; anything else is left as it is.
void take_speaker_tag(Cue& cue) {
  if (cue.text.rfind("[S", 0) != 0) return;
  const std::size_t close = cue.text.find(']', 2);
  if (close == std::string::npos) return;
  const auto number = read_unsigned<std::uint8_t>(std::string_view(cue.text).substr(2, close - 2));
  // "[S0]", "[S33]" and "[Sam]" are no speaker tags and stay in the text.
  if (!number || *number < 1 || *number > 32) return;
  cue.speaker = *number;
  // The rest is copied into a new string before it replaces cue.text, because the view points into
  // cue.text itself.
  cue.text = std::string(utf8::trim_start(std::string_view(cue.text).substr(close + 1)));
}

// Code units of `width` bytes (2 for UTF-16, 4 for UTF-32) as UTF-8; a
// surrogate out of pair, a value past U+10FFFF or a cut-off last unit
// becomes U+FFFD.
std::string from_units(std::string_view bytes, std::size_t width, bool big_endian) {
  const auto unit = [&](std::size_t at) {
    char32_t value = 0;
    // Puts the most significant byte first whichever order they are stored in: the little-endian
    // bytes 3D D8 give 0xD83D.
    for (std::size_t k = 0; k < width; ++k)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + (big_endian ? k : width - 1 - k)]);
    return value;
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + width <= bytes.size(); i += width) {
    char32_t c = unit(i);
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF && i + 4 <= bytes.size()) {
      if (const char32_t low = unit(i + 2); low >= 0xDC00 && low <= 0xDFFF) {
        // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step
        // of 2 passes the low half; a high half without a partner is replaced below, and the unit
        // after it is read on its own.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = utf8::kReplacement;
    utf8::append(out, c);
  }
  if (i < bytes.size()) utf8::append(out, utf8::kReplacement);
  return out;
}

// 3723004 becomes "01:02:03,004". Hours do not wrap at 24 and may take more than two digits.
std::string clock(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace

// Takes minutes and seconds, with or without hours, and an optional fraction after a comma or a
// dot. "1:02:03,5" gives 3723 seconds and 500 ms, so 3723500. Pieces above 59 are not refused:
// "90:00" is 5400000.
std::optional<std::uint64_t> parse_time(std::string_view value) {
  std::string_view clock_part = value;
  std::string fraction = "0";
  if (const std::size_t mark = value.find_first_of(",."); mark != std::string_view::npos) {
    clock_part = value.substr(0, mark);
    fraction = std::string(value.substr(mark + 1));
  }
  // Filled up on the right because the digits are decimal places: "5" means 500 ms, "05" means 50.
  // Digits after the third are dropped.
  if (fraction.size() < 3) fraction.append(3 - fraction.size(), '0');
  // The cut after three bytes has to fall between two characters; if the fourth byte lies inside
  // one, the time is refused.
  if (fraction.size() > 3 && !utf8::starts_char(static_cast<unsigned char>(fraction[3]))) return std::nullopt;
  const auto millis = read_unsigned<std::uint64_t>(std::string_view(fraction).substr(0, 3));
  if (!millis) return std::nullopt;

  std::vector<std::uint64_t> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = clock_part.find(':', from);
    // For the last piece `at` is npos, and the length is then far past the end, so substr() takes
    // all that is left.
    const auto piece = read_unsigned<std::uint64_t>(trim(clock_part.substr(from, at - from)));
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  std::optional<std::uint64_t> seconds;
  // One piece alone, or more than three, leaves `seconds` empty and the time is refused.
  if (pieces.size() == 2) {
    seconds = checked_mul_add(pieces[0], 60, pieces[1]);
  } else if (pieces.size() == 3) {
    const auto minutes = checked_mul_add(pieces[0], 60, pieces[1]);
    if (minutes) seconds = checked_mul_add(*minutes, 60, pieces[2]);
  }
  if (!seconds) return std::nullopt;
  return checked_mul_add(*seconds, 1000, *millis);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_timing(std::string_view line) {
  const std::size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const auto start = parse_time(trim(line.substr(0, arrow)));
  std::string_view rest = utf8::trim_start(line.substr(arrow + 3));
  std::size_t word_end = 0;
  // The end time is the first word after the arrow, so position settings written behind it are
  // ignored. next() moves k past one whole character, which lets a space of several bytes end the
  // word too.
  while (word_end < rest.size()) {
    std::size_t k = word_end;
    if (utf8::is_space(utf8::next(rest, k))) break;
    word_end = k;
  }
  if (word_end == 0) return std::nullopt;
  const auto end = parse_time(rest.substr(0, word_end));
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

// False when decode() would take the bytes for UTF-16 or UTF-32. Three tests cover four marks, as
// the little-endian UTF-32 mark starts with FF FE. The last mark needs its length spelled out
// because it begins with zero bytes, where a plain literal would end.
bool read_as_utf8(std::string_view bytes) {
  return !bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xFE\xFF") &&
         !bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4));
}

std::string decode(std::string bytes) {
  using namespace std::string_view_literals;
  const std::string_view b = bytes;
  // UTF-32's marks first: the little-endian one begins like UTF-16's.
  if (b.starts_with("\xFF\xFE\0\0"sv)) return from_units(b.substr(4), 4, false);
  if (b.starts_with("\0\0\xFE\xFF"sv)) return from_units(b.substr(4), 4, true);
  if (b.starts_with("\xFF\xFE"sv)) return from_units(b.substr(2), 2, false);
  if (b.starts_with("\xFE\xFF"sv)) return from_units(b.substr(2), 2, true);
  // Valid bytes go back unchanged, including a UTF-8 mark at the front, which parse() removes.
  if (utf8::valid(b)) return bytes;
  return utf8::lossy(b);
}

std::vector<Cue> parse(std::string_view text) {
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string unified;
  unified.reserve(text.size());
  // "\r\n", a lone "\r" and "\n" each become one line feed, so files from any system split into
  // the same lines.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string_view> lines = split_lines(unified);
  // After trimming, a line of nothing but spaces is empty, and the loops below treat it as blank.
  for (auto& line : lines) line = trim(line);

  // Timing lines are looked at up to three times each; read each once.
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> timing(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) timing[k] = parse_timing(lines[k]);
  const auto is_number = [&](std::size_t k) { return read_unsigned<std::uint32_t>(lines[k]).has_value(); };

  std::vector<Cue> cues;
  std::size_t i = 0;
  while (i < lines.size()) {
    while (i < lines.size() && !timing[i]) ++i;
    if (i == lines.size()) break;
    Cue cue;
    std::optional<std::uint32_t> written;
    // The line above the timing line gives the number if it reads as one. Otherwise counting goes
    // on from the cue before, or starts at 1: after a cue numbered 5, one without a number becomes
    // 6.
    if (i > 0) written = read_unsigned<std::uint32_t>(lines[i - 1]);
    cue.n = written ? *written : cues.empty() ? 1 : cues.back().n + 1;
    cue.start_ms = timing[i]->first;
    cue.end_ms = timing[i]->second;
    std::size_t k = i + 1;
    // Blank lines before the first text line do not end the cue: some tools
    // write a line of spaces after the timing line.
    while (k < lines.size() && lines[k].empty()) ++k;
    const std::size_t first_text = k;
    for (; k < lines.size(); ++k) {
      if (lines[k].empty() || timing[k]) break;
      // A number directly above a timing line belongs to the next cue, so cues with no blank line
      // between them still come apart. A text line such as "42" stays in the text when no timing
      // line follows it.
      if (k + 1 < lines.size() && timing[k + 1] && is_number(k)) break;
      if (k > first_text) cue.text += '\n';
      cue.text += lines[k];
    }
    take_speaker_tag(cue);
    cues.push_back(std::move(cue));
    // k is at least i + 1, so the loop moves on each time. Lines between the end of a cue and the
    // next timing line join no cue, and a timing line without text still makes one.
    i = k;
  }
  return cues;
}

// Trims each line and drops the empty ones: "a \n\n b" becomes "a\nb". write() depends on this,
// since a blank line inside a text would end the cue when parse() reads it back.
std::string clean_text(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  // The last piece sets `from` to size + 1, which ends the loop; an empty text takes one pass and
  // gives nothing.
  while (from <= text.size()) {
    std::size_t at = text.find('\n', from);
    if (at == std::string_view::npos) at = text.size();
    const std::string_view line = trim(text.substr(from, at - from));
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    from = at + 1;
  }
  return out;
}

// Numbers are written as the cues hold them, without counting afresh, and the blank line after
// each cue is what ends its text for parse().
std::string write(const std::vector<Cue>& cues) {
  std::string out;
  for (const Cue& cue : cues) {
    const std::string tag = cue.speaker ? fmt::format("[S{}] ", *cue.speaker) : std::string();
    out += fmt::format("{}\n{} --> {}\n{}{}\n\n", cue.n, clock(cue.start_ms), clock(cue.end_ms), tag,
                       clean_text(cue.text));
  }
  return out;
}

std::vector<Cue> read_file(const std::filesystem::path& path) { return from_bytes(read_bytes(path)); }

std::vector<Cue> from_bytes(std::string bytes) { return parse(decode(std::move(bytes))); }

// Adds its keys without clearing `j`, so a caller can put them beside keys of its own; to_json()
// empties the object first.
void write_cue_fields(json::Ordered& j, const Cue& cue) {
  j["n"] = cue.n;
  j["start_ms"] = cue.start_ms;
  j["end_ms"] = cue.end_ms;
  j["speaker"] = json::or_null(cue.speaker);
  j["text"] = cue.text;
}

void read_cue_fields(const json::Reader& r, Cue& cue) {
  cue.n = r.get<std::uint32_t>("n");
  cue.start_ms = r.get<std::uint64_t>("start_ms");
  cue.end_ms = r.get<std::uint64_t>("end_ms");
  cue.speaker = r.get_optional<std::uint8_t>("speaker");
  cue.text = r.get<std::string>("text");
}

void to_json(json::Ordered& j, const Cue& cue) {
  j = json::Ordered::object();
  write_cue_fields(j, cue);
}

// Accepts a cue as an object or as an array of exactly five elements. In an array only the
// position tells the fields apart: n, start_ms, end_ms, speaker, text.
void read_record(const json::Reader& r, Cue& cue) {
  if (r.value().is_array()) {
    if (r.size() != 5) r.fail(fmt::format("invalid length {}, expected struct Cue with 5 elements", r.size()));
    cue.n = r.element(0).as<std::uint32_t>();
    cue.start_ms = r.element(1).as<std::uint64_t>();
    cue.end_ms = r.element(2).as<std::uint64_t>();
    cue.speaker = r.element(3).as<std::optional<std::uint8_t>>();
    cue.text = r.element(4).as<std::string>();
    return;
  }
  r.expect_object("struct Cue");
  read_cue_fields(r, cue);
}

}  // namespace varnelle::srt
