/*
 * Turns parsed JSON values into C++ values and words the errors for those that do not fit. A
 * Reader pairs one value with its document, and the readers it hands out for members and elements
 * share that document. Each decoder tests the stored type first and only then calls get, so a
 * mismatch ends in fail_type and a number out of range in fail. Both end in Reader::fail, which
 * adds the position when the document knows it.
 */
#include <fmt/format.h>
#include <limits>

#include "base/json.hpp"

namespace varnelle::json {
namespace {

// Goes through the JSON writer because it keeps a float recognisable: 1.0 gives `1.0`, where fmt
// alone would print `1`.
std::string number_text(double d) {
  Value v(d);
  return v.dump();
}

// Accepts integers only, so 1.0 ends in fail_type. For u8, 300 is over the maximum of 255 and is
// reported as an invalid value, not an invalid type.
template <class T>
T unsigned_from(const Reader& r, std::string_view name) {
  const Value& v = r.value();
  // is_number_integer is also true for unsigned values, so this test has to come first.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) r.fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A non-negative count built in code is as good as one read from text.
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would turn into the largest 64-bit value and pass as
    // a u64.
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
    // The parser stores numbers without a minus sign as unsigned, so the upper limit matters here:
    // 2147483648 is one too many for i32. The limit is cast so that both sides compare as
    // unsigned.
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

// ---- Reader --------------------------------------------------------------

void Reader::fail(const std::string& what) const {
  auto pos = doc_->position_of(*value_);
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

// A null member is not an error here. optional_field returns nothing for both null and missing, so
// a second lookup tells them apart: a null is handed on, and its decoder can then say what it
// expected instead.
Reader Reader::field(std::string_view key) const {
  auto f = optional_field(key);
  if (!f) {
    auto it = value_->find(key);
    if (it == value_->end()) fail(fmt::format("missing field `{}`", key));
    return Reader(*doc_, *it);
  }
  return *f;
}

std::optional<Reader> Reader::optional_field(std::string_view key) const {
  if (!value_->is_object()) fail_type("a map");
  // The parsed object holds one entry per key, so only the document can tell of a repeat. Checked
  // before the lookup, a repeat fails even when the surviving value is null.
  if (auto dup = doc_->duplicate(*value_, key)) {
    throw Error::json(placed(fmt::format("duplicate field `{}`", key), *dup));
  }
  auto it = value_->find(key);
  if (it == value_->end() || it->is_null()) return std::nullopt;
  return Reader(*doc_, *it);
}

// The key must exist: at throws the library's own exception, without a position. The same holds
// for the index in element.
Reader Reader::entry(const std::string& key) const { return Reader(*doc_, value_->at(key)); }

Reader Reader::element(std::size_t i) const { return Reader(*doc_, value_->at(i)); }

// ---- decoders ------------------------------------------------------------

std::string Decode<std::string>::run(const Reader& r) {
  if (!r.value().is_string()) r.fail_type("a string");
  return r.value().get<std::string>();
}
bool Decode<bool>::run(const Reader& r) {
  if (!r.value().is_boolean()) r.fail_type("a boolean");
  return r.value().get<bool>();
}
// Integers pass too, so 3 reads as 3.0; beyond 2^53 they may be rounded.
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
std::vector<std::uint8_t> Decode<std::vector<std::uint8_t>>::run(const Reader& r) {
  // Binary is a type of its own, not an array, so it is taken whole before the element-by-element
  // path.
  if (r.value().is_binary()) return r.value().get_binary();
  return sequence<std::uint8_t>(r);
}
std::filesystem::path Decode<std::filesystem::path>::run(const Reader& r) {
  if (!r.value().is_string()) r.fail_type("path string");
  return std::filesystem::path(r.value().get<std::string>());
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", number_text(v.get<double>()));
    // Dumping adds the quotes and escapes. The replace handler keeps invalid UTF-8 from throwing
    // while an error message is being built.
    case Value::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Value::error_handler_t::replace));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    default: return "value";
  }
}

}  // namespace varnelle::json
