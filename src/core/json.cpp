/*
 * Parses JSON text by recursive descent, decodes values through readers that know their path, and
 * writes and compares values. A Document parses its text once and keeps the value tree plus the
 * places of repeated keys, filed under the address of each object's map. Readers hold pointers
 * into the Document and its tree, so both must outlive them. Value positions are not stored: when
 * a decoder fails, the reader's path drives a second parse of the kept text, which finds where
 * that value ends.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace varnelle::json {
namespace {

// The root has depth 0 and value() fails only above this number, so 129 nested empty arrays still
// parse and a 130th is refused. This bounds how deep the recursion can go.
constexpr int kMaxDepth = 128;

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
  // In "ab", offset 1 gives 1 - 0 + 1 = 2, and the end offset 2 gives 2 - 0 + 0 = 2. An error at
  // the end of the text thus points at the last byte instead of past it, and after a final newline
  // the column is 0.
  pos.column = offset - line_start + (offset < text.size() ? 1 : 0);
  return pos;
}

std::string placed(const std::string& what, Pos pos) {
  return fmt::format("{} at line {} column {}", what, pos.line, pos.column);
}

// A recursive-descent reader that keeps the later of two equal keys, notes
// where keys repeat, and can report where the value at one path ends.
class Parser {
 public:
  using Duplicates = std::map<const void*, std::map<std::string, Pos, std::less<>>>;

  // The text is only viewed and must outlive the parser. Either pointer may be null: without
  // duplicates, repeats go unrecorded; without a target, no end is looked for. Nothing is reset
  // after run(), so one parser serves one parse.
  Parser(std::string_view text, Duplicates* duplicates, const std::vector<Step>* target)
      : s_(text), duplicates_(duplicates), target_(target) {}

  Value run() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    // value() stops right after the root, so anything but white space that is left, as in `1 2`,
    // is refused here.
    if (i_ < s_.size()) fail_at("trailing characters", i_);
    return v;
  }

  // Stays empty when run() never meets the target path.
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

  // Called when a value has just ended, with i_ one past its last byte and path_ naming that
  // value. In `{"a": [1, 22]}` with the target a, then 1, the number 22 ends with i_ at 12, so
  // offset 11 is kept, which place() turns into column 12.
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

  // Expects white space to be skipped already and leaves i_ just past the value, which note_end()
  // relies on.
  Value value(int depth) {
    if (depth > kMaxDepth) fail_at("recursion limit exceeded", i_);
    if (i_ >= s_.size()) fail_eof("a value");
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

  Value literal(std::string_view word, Value v) {
    for (char c : word) {
      if (i_ >= s_.size()) fail_eof("a value");
      if (s_[i_] != c) fail_at("expected ident", i_);
      ++i_;
    }
    return v;
  }

  Value object(int depth) {
    ++i_;  // {
    Value out = Value::object();
    // The map lives on the heap and moving the Value hands over the same map, so this address
    // still identifies the object once the tree is finished.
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
      // The offset of the key's closing quote. It is saved now because i_ will have passed the
      // member's value by the time a repeat is noticed.
      std::size_t key_end = i_ - 1;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("an object");
      if (s_[i_] != ':') fail_at("expected `:`", i_);
      ++i_;
      skip_ws();
      // Pushed before value() runs, so that note_end() inside it sees the member's full path.
      path_.push_back(Step{key, 0, true});
      Value member = value(depth + 1);
      path_.pop_back();
      auto it = map->find(key);
      if (it != map->end()) {
        // emplace keeps the first entry, so with three equal keys the recorded place is that of
        // the second. For `{"a":1,"a":2,"a":3}` it is the quote at offset 9, column 10, while the
        // value kept is 3.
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
        // Without this check, `{"a":1,}` would go round the loop and be reported as a key that is
        // not a string.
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

  Value array(int depth) {
    ++i_;  // [
    Value out = Value::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return out;
    }
    while (true) {
      skip_ws();
      // out.size() is the index this element will get, because it is appended only after value()
      // returns.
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

  // The code point is cut into groups of six bits from the right, and the lead byte takes what
  // remains. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. Surrogates must be paired or
  // refused by the caller; they are not checked here.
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

  // Reads exactly four hex digits of either case and leaves i_ after the last, so the result is at
  // most 0xFFFF.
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

  // Starts on the opening quote and ends just past the closing one. Plain bytes are not copied one
  // by one: run_start marks where the current unescaped stretch began, and that stretch is
  // appended whole when an escape or the closing quote ends it.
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
        run_start = i_;
        continue;
      }
      if (c >= 0x80) {
        // Multi-byte sequence: check it is valid UTF-8.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // A length of 0 means a continuation byte with no lead. The length guessed from the lead
        // byte is only a first cut: valid_utf8() also refuses overlong forms and leads such as
        // 0xF8, which were given length 4 above.
        if (len == 0 || i_ + len > s_.size() || !valid_utf8(s_.substr(i_, len))) {
          fail_at("invalid unicode code point", i_);
        }
        i_ += len;
        continue;
      }
      ++i_;
    }
  }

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
      // A leading zero must stand alone, so `01` and `-01` are refused while `0.5` goes on to the
      // fraction below.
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
    // Whole numbers stay exact where they fit: non-negative ones as uint64, negative ones as
    // int64. One that overflows falls through to double, so 18446744073709551616 (2^64) is read as
    // a floating point number and the integer decoders then refuse it.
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
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // `1e999` ends here instead of becoming infinity. The position is the number's last byte.
    if (r.ec != std::errc() || !std::isfinite(d)) fail_at("number out of range", i_ - 1);
    return Value(d);
  }

  std::string_view s_;
  // Offset of the next unread byte.
  std::size_t i_ = 0;
  Duplicates* duplicates_;
  const std::vector<Step>* target_;
  // Steps from the root to the value being read; empty at the root itself.
  std::vector<Step> path_;
  std::optional<std::size_t> target_end_;
};

// Uses the JSON writer so that an error shows a float as it would be written: 1.0 appears as `1.0`
// and not as the integer `1`.
std::string number_text(double d) {
  Value v(d);
  return v.dump();
}

template <class T>
T unsigned_from(const Reader& r, std::string_view name) {
  const Value& v = r.value();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // The limit comes from T: 300 read as u8 exceeds 255 and fails. A float such as 3.0 never gets
    // this far and is refused as a wrong type.
    if (n > std::numeric_limits<T>::max()) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A non-negative count built in code is as good as one read from text.
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast; otherwise -1 would turn into a huge unsigned number.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    r.fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  r.fail_type(name);
}

template <class T>
T signed_from(const Reader& r, std::string_view name) {
  const Value& v = r.value();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared as uint64 before narrowing, so 2147483648 read as i32 is refused instead of
    // wrapping to a negative number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      r.fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<T>::min()) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  r.fail_type(name);
}

}  // namespace

// ---- Document ------------------------------------------------------------

Document::Document(std::string text) : text_(std::move(text)) {
  // Parses the member text_, since the argument has been moved from. The parser fills duplicates_
  // as it goes.
  Parser parser(text_, &duplicates_, nullptr);
  value_ = parser.run();
}

// A value built in code has no text, so errors about it carry no position, and its table of
// repeated keys stays empty.
Document::Document(Value value) : has_text_(false), value_(std::move(value)) {}

// Parses the whole text again, a cost paid only when an error is being reported. When the path is
// not met, the answer is the end of the text.
std::optional<Pos> Document::position_of(const std::vector<Step>& path) const {
  if (!has_text_) return std::nullopt;
  try {
    Parser parser(text_, nullptr, &path);
    parser.run();
    if (auto end = parser.target_end()) return place(text_, *end);
  } catch (const Error&) {
  }
  return place(text_, text_.size());
}

std::optional<Pos> Document::duplicate(const Value& object, std::string_view key) const {
  // The lookup goes by the map's address, so the object must be the one inside this Document; a
  // copy has another address and finds nothing. For a value that is not an object the pointer is
  // null, which also finds nothing.
  auto* map = object.get_ptr<const Value::object_t*>();
  auto it = duplicates_.find(map);
  if (it == duplicates_.end()) return std::nullopt;
  auto k = it->second.find(key);
  if (k == it->second.end()) return std::nullopt;
  return k->second;
}

// ---- Reader --------------------------------------------------------------

Reader::Reader(const Document& doc, const Value& value, std::vector<Step> path)
    : doc_(&doc), value_(&value), path_(std::move(path)) {}

// Ends by throwing in every case; the decoders count on it not returning.
void Reader::fail(const std::string& what) const {
  auto pos = doc_->position_of(path_);
  throw Error::json(pos ? placed(what, *pos) : what);
}

void Reader::fail_type(std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(*value_), expected));
}

void Reader::expect_object(std::string_view expected) const {
  if (!value_->is_object()) fail_type(expected);
}

void Reader::expect_array(std::string_view expected) const {
  if (!value_->is_array()) fail_type(expected);
}

Reader Reader::field(std::string_view key) const {
  auto f = optional_field(key);
  if (!f) {
    // optional_field() returns nothing both for an absent key and for null, so look again to tell
    // them apart. A null is handed on, and its decoder reports the wrong type. An absent key fails
    // at the end of this object: column 7 for `{"a":1}`.
    auto it = value_->find(key);
    if (it == value_->end()) fail(fmt::format("missing field `{}`", key));
    std::vector<Step> path = path_;
    path.push_back(Step{std::string(key), 0, true});
    return Reader(*doc_, *it, std::move(path));
  }
  return *f;
}

std::optional<Reader> Reader::optional_field(std::string_view key) const {
  if (!value_->is_object()) fail_type("a map");
  // Repeats are an error only for a field that is asked for, and the check comes before the null
  // test, so a repeated key whose last value is null is still refused.
  if (auto dup = doc_->duplicate(*value_, key)) {
    throw Error::json(placed(fmt::format("duplicate field `{}`", key), *dup));
  }
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return std::nullopt;
  std::vector<Step> path = path_;
  path.push_back(Step{std::string(key), 0, true});
  return Reader(*doc_, *it, std::move(path));
}

// The key must be present: at() throws the JSON library's own exception, without a position.
// Repeats are not checked here, so the last value of a repeated key is the one read.
Reader Reader::entry(const std::string& key) const {
  std::vector<Step> path = path_;
  path.push_back(Step{key, 0, true});
  return Reader(*doc_, value_->at(key), std::move(path));
}

// The index must be in range, for the same reason as the key in entry().
Reader Reader::element(std::size_t i) const {
  std::vector<Step> path = path_;
  path.push_back(Step{{}, i, false});
  return Reader(*doc_, value_->at(i), std::move(path));
}

// ---- decoders ------------------------------------------------------------

std::string Decode<std::string>::run(const Reader& r) {
  if (!r.value().is_string()) r.fail_type("a string");
  return r.value().get<std::string>();
}
bool Decode<bool>::run(const Reader& r) {
  if (!r.value().is_boolean()) r.fail_type("a boolean");
  return r.value().get<bool>();
}
// Integers are accepted too, so 3 reads as 3.0; above 2^53 they may be rounded.
double Decode<double>::run(const Reader& r) {
  if (!r.value().is_number()) r.fail_type("f64");
  return r.value().get<double>();
}
float Decode<float>::run(const Reader& r) {
  if (!r.value().is_number()) r.fail_type("f32");
  return static_cast<float>(r.value().get<double>());
}
std::uint64_t Decode<std::uint64_t>::run(const Reader& r) { return unsigned_from<std::uint64_t>(r, "u64"); }
std::uint32_t Decode<std::uint32_t>::run(const Reader& r) { return unsigned_from<std::uint32_t>(r, "u32"); }
std::uint16_t Decode<std::uint16_t>::run(const Reader& r) { return unsigned_from<std::uint16_t>(r, "u16"); }
std::uint8_t Decode<std::uint8_t>::run(const Reader& r) { return unsigned_from<std::uint8_t>(r, "u8"); }
std::int64_t Decode<std::int64_t>::run(const Reader& r) { return signed_from<std::int64_t>(r, "i64"); }
std::int32_t Decode<std::int32_t>::run(const Reader& r) { return signed_from<std::int32_t>(r, "i32"); }
std::filesystem::path Decode<std::filesystem::path>::run(const Reader& r) {
  if (!r.value().is_string()) r.fail_type("path string");
  return std::filesystem::path(r.value().get<std::string>());
}

// ---- free functions ------------------------------------------------------

Value parse(std::string_view text) {
  Parser parser(text, nullptr, nullptr);
  return parser.run();
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", number_text(v.get<double>()));
    // Invalid UTF-8 is replaced here, because a throw from the writer would hide the error being
    // described.
    case Value::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
template <class J>
std::string dump_checked(const J& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::type_error& e) {
    // Only invalid UTF-8 makes the writer fail.
    throw Error::json("string contains invalid UTF-8 characters");
  }
}
}  // namespace

// An indent of 2 puts members on lines of their own; -1 selects the writer's single-line form.
std::string pretty(const Ordered& value) { return dump_checked(value, 2); }
std::string compact(const Ordered& value) { return dump_checked(value, -1); }
std::string compact(const Value& value) { return dump_checked(value, -1); }

// Goes through the shortest decimal text that names the float. A plain cast would turn 0.1f into
// 0.10000000149011612, while the text "0.1" reads back as the double 0.1 and is written that
// short. Infinities and NaN skip the text and are only widened.
double f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// The lead byte gives the length and the first bits, and each following byte adds six more. E2 82
// AC builds 0x2, 0x82, then 0x20AC. C0 AF builds 0x2F, which fits in one byte, so it is refused as
// overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!valid_utf8(s)) throw Error::json("path contains invalid UTF-8 characters");
  return s;
}

namespace {
// The kinds numbers are compared within. A non-negative integer counts as
// unsigned however it was built, as it reads back from a file.
enum class NumberKind { NotANumber, Unsigned, Negative, Float };
NumberKind number_kind(const Value& v) {
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
  if (v.is_number_float()) return NumberKind::Float;
  return NumberKind::NotANumber;
}
}  // namespace

// Stricter than the library's ==, which takes 1 and 1.0 as equal: here they differ, while a signed
// 5 and an unsigned 5 are the same. Lists and objects are walked by hand so that this rule also
// holds for nested numbers.
bool same(const Value& a, const Value& b) {
  NumberKind ka = number_kind(a);
  NumberKind kb = number_kind(b);
  if (ka != NumberKind::NotANumber || kb != NumberKind::NotANumber) return ka == kb && a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough; b cannot have an
      // extra one.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same(*it, *other)) return false;
      }
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace varnelle::json
