// The one layer over nlohmann/json that every record uses, so the rules hold
// everywhere:
// - `Value` is an untyped value whose objects keep their keys in byte order;
//   `Ordered` is a typed record, written with its fields in declaration order.
// - parse() reads exactly one value (white space may follow) and reports a
//   fault as "<what> at line L column C"; a key given twice keeps the later
//   value, and a record reader refuses it as "duplicate field `k`".
// - Reader decodes typed records with the texts users and files rely on:
//   "missing field `k`", "invalid type: …, expected …", with the place.
// - same() compares by value, numbers only within one kind.
// - Objects and arrays nest at most kMaxDepth deep: deeper text is refused
//   by parse() and Document, and too_deep() finds it in a value built elsewhere.
// Thread-safe: no shared state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

// The two value types are compiled once, in json_instances.cpp, not in every
// file that uses them: most of a build's time went into them.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace varnelle::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// How deep objects and arrays may nest, one inside another, in anything the
// studio reads: no record comes near it, and reading, copying and writing a
// value recurse once per level, so a deeper one could overflow the stack.
inline constexpr std::size_t kMaxDepth = 256;
// The fault of a value nested deeper than kMaxDepth.
std::string too_deep_text();
// True when objects and arrays nest deeper than kMaxDepth in `value`; looks
// no deeper than that.
bool too_deep(const Value& value);

// A place in JSON text, both counted from 1 (the column in bytes).
struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

class Document;

// One step of the way from a document's root to a value: a key or an index.
struct Step {
  std::string key;
  std::size_t index = 0;
  bool is_key = true;
};

// A value inside a parsed document, so a decoding fault can name its place.
// Cheap to copy; valid while its Document lives.
class Reader {
 public:
  Reader(const Document& doc, const Value& value) : doc_(&doc), value_(&value) {}

  const Value& value() const { return *value_; }
  bool is_null() const { return value_->is_null(); }

  // The value under `key` of this object. Throws "missing field `key`" when
  // it is absent and "duplicate field `key`" when the text gave it twice.
  Reader field(std::string_view key) const;
  // The value under `key`, or none when it is absent or null.
  std::optional<Reader> optional_field(std::string_view key) const;
  // The value under `key`, which must be present; no check for repeats (a
  // map keeps the later of two equal keys).
  Reader entry(const std::string& key) const;
  // Element `i` of this array.
  Reader element(std::size_t i) const;
  std::size_t size() const { return value_->size(); }

  // Decodes this value as T (see the decoders below).
  template <class T>
  T as() const;
  template <class T>
  T get(std::string_view key) const { return field(key).as<T>(); }
  template <class T>
  std::optional<T> get_optional(std::string_view key) const {
    auto f = optional_field(key);
    if (!f) return std::nullopt;
    return f->as<T>();
  }
  template <class T>
  T get_or(std::string_view key, T fallback) const {
    auto f = optional_field(key);
    return f ? f->as<T>() : std::move(fallback);
  }
  // The value under `key`, or `fallback` only when the key is absent: unlike
  // get_or(), a null value is decoded, and refused by every type but optionals.
  template <class T>
  T get_unless_absent(std::string_view key, T fallback) const {
    if (value_->is_object() && !value_->contains(key)) return fallback;
    return get<T>(key);
  }

  // Fails unless this is an object; `expected` names the record ("struct Job").
  void expect_object(std::string_view expected) const;
  void expect_array(std::string_view expected) const;

  // Throws the JSON error `what` placed at this value.
  [[noreturn]] void fail(const std::string& what) const;
  // "invalid type: <what this is>, expected <expected>", placed here.
  [[noreturn]] void fail_type(std::string_view expected) const;

 private:
  const Document* doc_;
  const Value* value_;
};

// A parsed text: the value and what the reader needs to place faults.
class Document {
 public:
  // Parses `text`; throws Error::json with the place on a syntax fault.
  explicit Document(std::string text);
  // A value that came without text (a command's arguments): faults name no place.
  explicit Document(Value value);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& value() const { return value_; }
  Value take() && { return std::move(value_); }
  Reader reader() const { return Reader(*this, value_); }

  // Where `value`, a value of this document, ends in the text (none without
  // text), and where a repeated key sits. Found only when a fault is
  // reported, so reading carries no way to each value along.
  std::optional<Pos> position_of(const Value& value) const;
  std::optional<Pos> duplicate(const Value& object, std::string_view key) const;

 private:
  std::string text_;
  bool has_text_ = true;
  Value value_;
  // Repeated keys by the object that holds them (its storage's address).
  std::map<const void*, std::map<std::string, Pos, std::less<>>> duplicates_;
};

// Parses exactly one value; a repeated key keeps the later value.
// Throws Error::json("<what> at line L column C").
Value parse(std::string_view text);

// Parses `text` and decodes it as T with `read_record(const Reader&, T&)`
// or the built-in decoders.
template <class T>
T read(std::string text) {
  Document doc(std::move(text));
  return doc.reader().as<T>();
}

// Pretty text with a two-space indent, no line feed at the end; compact text.
// A string that is not valid UTF-8 fails as Error::json.
std::string pretty(const Ordered& value);
std::string compact(const Ordered& value);
std::string compact(const Value& value);

// A 32-bit float as a record field: written in its shortest form (0.7, not
// 0.699999988079071).
double f32(float value);
// A path as a JSON string; Error::json("path contains invalid UTF-8 characters")
// when it is not valid UTF-8.
std::string path_text(const std::filesystem::path& path);

// An optional record field: its value, or null when it is absent.
template <class J = Ordered, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J();
}
// An optional path as path_text(), or null when it is absent.
template <class J = Ordered>
J path_or_null(const std::optional<std::filesystem::path>& path) {
  return path ? J(path_text(*path)) : J();
}

// Equal by value: objects as maps, arrays in order, numbers only within one
// kind (unsigned, negative integer, float) and then by value.
bool same(const Value& a, const Value& b);

// "<what> at line L column C".
std::string placed(const std::string& what, Pos pos);

// The reader's own words for a value's type, as in its faults ("string \"1\"").
std::string describe(const Value& value);

// The reader's description of a JSON error: its text without the
// "could not read JSON: " every JSON error is shown with. Any other error's
// text is returned whole.
std::string description(const Error& error);

// ---- decoders used by Reader::as<T> -------------------------------------

template <class T>
struct Decode;  // specialised below; records use read_record() through ADL

template <>
struct Decode<std::string> { static std::string run(const Reader& r); };
template <>
struct Decode<bool> { static bool run(const Reader& r); };
template <>
struct Decode<double> { static double run(const Reader& r); };
template <>
struct Decode<float> { static float run(const Reader& r); };
template <>
struct Decode<std::uint64_t> { static std::uint64_t run(const Reader& r); };
template <>
struct Decode<std::uint32_t> { static std::uint32_t run(const Reader& r); };
template <>
struct Decode<std::uint16_t> { static std::uint16_t run(const Reader& r); };
template <>
struct Decode<std::uint8_t> { static std::uint8_t run(const Reader& r); };
template <>
struct Decode<std::int64_t> { static std::int64_t run(const Reader& r); };
template <>
struct Decode<std::int32_t> { static std::int32_t run(const Reader& r); };
template <>
struct Decode<std::filesystem::path> { static std::filesystem::path run(const Reader& r); };
template <>
struct Decode<Value> { static Value run(const Reader& r) { return r.value(); } };

template <class T>
struct Decode<std::optional<T>> {
  static std::optional<T> run(const Reader& r) {
    if (r.is_null()) return std::nullopt;
    return r.as<T>();
  }
};

// The elements of a sequence, each decoded as T.
template <class T>
std::vector<T> sequence(const Reader& r) {
  r.expect_array("a sequence");
  std::vector<T> out;
  out.reserve(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.element(i).template as<T>());
  return out;
}

template <class T>
struct Decode<std::vector<T>> {
  static std::vector<T> run(const Reader& r) { return sequence<T>(r); }
};

// Bytes: a binary value (as the shell makes of bytes the page sends) or a
// sequence of u8, as plug-ins, the demo and older callers send them.
template <>
struct Decode<std::vector<std::uint8_t>> { static std::vector<std::uint8_t> run(const Reader& r); };

// A map keyed by text: a key given twice keeps the later value.
template <class T>
struct Decode<std::map<std::string, T>> {
  static std::map<std::string, T> run(const Reader& r) {
    r.expect_object("a map");
    std::map<std::string, T> out;
    for (const auto& [key, _] : r.value().items()) out.emplace(key, r.entry(key).template as<T>());
    return out;
  }
};

template <class T, class = void>
struct HasReadRecord : std::false_type {};
template <class T>
struct HasReadRecord<T, std::void_t<decltype(read_record(std::declval<const Reader&>(), std::declval<T&>()))>>
    : std::true_type {};

template <class T>
T Reader::as() const {
  if constexpr (HasReadRecord<T>::value) {
    T out{};
    read_record(*this, out);
    return out;
  } else {
    return Decode<T>::run(*this);
  }
}

}  // namespace varnelle::json
