/*
 * Turns JSON text into a Value in one pass, and finds places in that text again when a fault has
 * to be reported. The parser moves a single index over the bytes: value() picks the function for
 * the kind from the first byte, and object() and array() call value() again, one level deeper, for
 * what they hold. A syntax fault leaves as Error::json with its line and column. Document keeps
 * the text and the repeated keys noted on the way; position_of() runs the same parser again with a
 * path to look for, so no position is stored per value.
 */
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace varnelle::json {
namespace {

// Line and column of byte `offset` (the column of that byte, from 1).
Pos place(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  Pos pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start + (offset < text.size() ? 1 : 0);
  return pos;
}


// A recursive-descent reader that keeps the later of two equal keys, notes
// where keys repeat, and can report where the value at one path ends.
class Parser {
 public:
  using Duplicates = std::map<const void*, std::map<std::string, Pos, std::less<>>>;

  // Either pointer may be null: without `duplicates` repeats go unrecorded, without `target` no
  // end is looked for. The text and both pointees are not copied and must outlive the parser.
  Parser(std::string_view text, Duplicates* duplicates, const std::vector<Step>* target)
      : s_(text), duplicates_(duplicates), target_(target) {}

  Value run() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (i_ < s_.size()) fail_at("trailing characters", i_);
    return v;
  }

  std::optional<std::size_t> target_end() const { return target_end_; }

 private:
  [[noreturn]] void fail_at(const std::string& what, std::size_t offset) {
    throw Error::json(placed(what, place(s_, offset)));
  }
  [[noreturn]] void fail_eof(const char* inside) {
    throw Error::json(placed(std::string("EOF while parsing ") + inside, place(s_, s_.size())));
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Runs when a value has just been read and path_ still ends in that value's own step, so i_ - 1
  // is its last byte. The first value whose path equals the target is kept; an empty target means
  // the root.
  void note_end() {
    if (target_ && !target_end_ && path_.size() == target_->size()) {
      for (std::size_t k = 0; k < path_.size(); ++k) {
        const Step& a = path_[k];
        const Step& b = (*target_)[k];
        if (a.is_key != b.is_key || (a.is_key ? a.key != b.key : a.index != b.index)) return;
      }
      target_end_ = i_ == 0 ? 0 : i_ - 1;
    }
  }

  // `depth` counts the objects and arrays around the value.
  Value value(std::size_t depth) {
    if (i_ >= s_.size()) fail_eof("a value");
    // The outermost container has depth 0, so 256 nested ones pass and the 257th is refused before
    // the recursion goes into it. Scalars at that depth are still read.
    if ((s_[i_] == '{' || s_[i_] == '[') && depth >= kMaxDepth) fail_at(too_deep_text(), i_);
    Value v;
    switch (s_[i_]) {
      case '{': v = object(depth); break;
      case '[': v = array(depth); break;
      case '"': v = string(); break;
      case 't': v = literal("true", Value(true)); break;
      case 'f': v = literal("false", Value(false)); break;
      case 'n': v = literal("null", Value(nullptr)); break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          v = number();
        } else {
          fail_at("expected value", i_);
        }
    }
    note_end();
    return v;
  }

  // Text that ends inside the word is an EOF fault, a wrong byte is "expected ident": "nul" and
  // "nulx" differ. Bytes after the whole word, as in "truex", are left for the caller to refuse.
  Value literal(std::string_view word, Value v) {
    for (char c : word) {
      if (i_ >= s_.size()) fail_eof("a value");
      if (s_[i_] != c) fail_at("expected ident", i_);
      ++i_;
    }
    return v;
  }

  Value object(std::size_t depth) {
    ++i_;  // {
    Value out = Value::object();
    // Repeats are filed under this map's address. The map lives on the heap and moves with its
    // Value by pointer, so the address still holds once the object sits in its parent.
    auto* map = out.get_ptr<Value::object_t*>();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return out;
    }
    while (true) {
      skip_ws();
      if (i_ >= s_.size()) fail_eof("an object");
      if (s_[i_] != '"') fail_at("key must be a string", i_);
      std::string key = string();
      // string() stops just past the closing quote, so this is the quote itself, where a repeat of
      // the key is placed.
      std::size_t key_end = i_ - 1;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("an object");
      if (s_[i_] != ':') fail_at("expected `:`", i_);
      ++i_;
      skip_ws();
      // The step has to be on path_ before value() runs and come off after it, as note_end()
      // compares the whole path. The key is copied because it is needed again below.
      path_.push_back(Step{key, 0, true});
      Value member = value(depth + 1);
      path_.pop_back();
      auto it = map->find(key);
      if (it != map->end()) {
        // emplace() leaves an existing entry alone, so a key given three times keeps the place of
        // its second appearance, while the value is that of the third.
        if (duplicates_) (*duplicates_)[map].emplace(key, place(s_, key_end));
        it->second = std::move(member);
      } else {
        map->emplace(std::move(key), std::move(member));
      }
      skip_ws();
      if (i_ >= s_.size()) fail_eof("an object");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        // Checked here because the top of the loop would report the brace as a key that is not a
        // string.
        if (i_ < s_.size() && s_[i_] == '}') fail_at("trailing comma", i_);
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return out;
      }
      fail_at("expected `,` or `}`", i_);
    }
  }

  Value array(std::size_t depth) {
    ++i_;  // [
    Value out = Value::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return out;
    }
    while (true) {
      skip_ws();
      // The element is not in `out` yet, so the present size is its index, counted from 0.
      path_.push_back(Step{{}, out.size(), false});
      out.push_back(value(depth + 1));
      path_.pop_back();
      skip_ws();
      if (i_ >= s_.size()) fail_eof("a list");
      if (s_[i_] == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') fail_at("trailing comma", i_);
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return out;
      }
      fail_at("expected `,` or `]`", i_);
    }
  }

  // Appends `cp` as one to four UTF-8 bytes: 0xE9 becomes C3 A9. The caller has already joined
  // surrogate pairs and refused lone ones, since nothing is checked here.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_eof("a string");
      char c = s_[i_];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) fail_at("invalid escape", i_);
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // Starts at the opening quote and ends just past the closing one; keys and values both use it.
  // Plain bytes are not copied one by one: run_start marks where the current run began, and the
  // run is appended whole at an escape or at the closing quote.
  std::string string() {
    ++i_;  // opening quote
    std::string out;
    std::size_t run_start = i_;
    while (true) {
      if (i_ >= s_.size()) fail_eof("a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run_start, i_ - run_start));
        ++i_;
        return out;
      }
      if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
      if (c == '\\') {
        out.append(s_.substr(run_start, i_ - run_start));
        ++i_;
        if (i_ >= s_.size()) fail_eof("a string");
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t cp = hex4();
            if (cp >= 0xD800 && cp < 0xDC00) {
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                i_ += 2;
                std::uint32_t low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", i_ - 1);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                fail_at("lone leading surrogate in hex escape", i_ - 1);
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              fail_at("invalid unicode code point", i_ - 1);
            }
            put_utf8(out, cp);
            break;
          }
          default: fail_at("invalid escape", i_ - 1);
        }
        // The next run starts after the escape, or its raw bytes would be appended as well.
        run_start = i_;
        continue;
      }
      if (c >= 0x80) {
        // Multi-byte sequence: check it is valid UTF-8.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // The length is tested against the text first because substr() would quietly shorten a
        // sequence cut off by the end. A length of 0 is a continuation byte with no lead byte.
        if (len == 0 || i_ + len > s_.size() || !utf8::valid(s_.substr(i_, len))) {
          fail_at("invalid unicode code point", i_);
        }
        i_ += len;
        continue;
      }
      ++i_;
    }
  }

  // Scans the JSON grammar by hand first, as from_chars() alone would take forms that JSON
  // forbids, such as "01" or "1.". The kind follows the spelling: "1" is unsigned, "-1" signed,
  // "1.0" and "1e0" are floats, which same() keeps apart.
  Value number() {
    std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (!digit()) {
      if (i_ >= s_.size()) fail_eof("a value");
      fail_at("invalid number", i_);
    }
    if (s_[i_] == '0') {
      ++i_;
      if (digit()) fail_at("invalid number", i_);
    } else {
      while (digit()) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit()) {
        if (i_ >= s_.size()) fail_eof("a value");
        fail_at("invalid number", i_);
      }
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) {
        if (i_ >= s_.size()) fail_eof("a value");
        fail_at("invalid number", i_);
      }
      while (digit()) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) return Value(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) return Value(v);
      }
    }
    // Integers too large for 64 bits arrive here too and become floats: 18446744073709551616, one
    // above the unsigned maximum, is kept as a double. A number too large even for that, such as
    // 1e400, is refused.
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || !std::isfinite(d)) fail_at("number out of range", i_ - 1);
    return Value(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Duplicates* duplicates_;
  const std::vector<Step>* target_;
  std::vector<Step> path_;
  std::optional<std::size_t> target_end_;
};

}  // namespace

std::string too_deep_text() { return fmt::format("nested more than {} levels deep", kMaxDepth); }

namespace {
// `room` is how many more levels may open. A container met with none left is too deep even when
// empty, the same limit as the parser's; stopping there also bounds this recursion.
bool nests_deeper(const Value& value, std::size_t room) {
  if (!value.is_structured()) return false;
  if (room == 0) return true;
  for (const Value& child : value)
    if (nests_deeper(child, room - 1)) return true;
  return false;
}
}  // namespace

bool too_deep(const Value& value) { return nests_deeper(value, kMaxDepth); }

std::string placed(const std::string& what, Pos pos) {
  return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

// ---- Document ------------------------------------------------------------

Document::Document(std::string text) : text_(std::move(text)) {
  Parser parser(text_, &duplicates_, nullptr);
  value_ = parser.run();
}

// With no text there is nothing to search and duplicates_ stays empty, so both lookups give none.
Document::Document(Value value) : has_text_(false), value_(std::move(value)) {}

std::optional<Pos> Document::position_of(const std::vector<Step>& path) const {
  if (!has_text_) return std::nullopt;
  try {
    // Repeats were noted by the first parse, so this one passes null and leaves them alone.
    Parser parser(text_, nullptr, &path);
    parser.run();
    if (auto end = parser.target_end()) return place(text_, *end);
  } catch (const Error&) {
  }
  // A path that matches no value is placed at the end of the text.
  return place(text_, text_.size());
}

std::optional<Pos> Document::duplicate(const Value& object, std::string_view key) const {
  auto* map = object.get_ptr<const Value::object_t*>();
  // Looks up by address, so `object` must be the one held in this document; a copy has a map of
  // its own and finds nothing. A value that is not an object gives a null pointer, which has no
  // entry.
  auto it = duplicates_.find(map);
  if (it == duplicates_.end()) return std::nullopt;
  auto k = it->second.find(key);
  if (k == it->second.end()) return std::nullopt;
  return k->second;
}

Value parse(std::string_view text) {
  // Without a place to note them, repeated keys pass unreported and the later value stands.
  Parser parser(text, nullptr, nullptr);
  return parser.run();
}

}  // namespace varnelle::json
