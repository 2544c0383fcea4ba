/*
 * Writes JSON values as text, prepares floats and paths for storing in them, and compares two
 * values. All writing goes through dump_checked, so text that is not UTF-8 surfaces as this
 * program's Error and not as the library's exception. The comparison is stricter than the
 * library's own, which takes 1 and 1.0 as equal.
 */
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace varnelle::json {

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

std::string description(const Error& error) {
  constexpr std::string_view kPrefix = "could not read JSON: ";
  std::string_view text = error.text();
  if (error.kind() == Error::Kind::Json && text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

std::string pretty(const Ordered& value) { return dump_checked(value, 2); }
// An indent of -1 puts everything on one line.
std::string compact(const Ordered& value) { return dump_checked(value, -1); }
std::string compact(const Value& value) { return dump_checked(value, -1); }

// Widens through the shortest decimal text that reads back as the same float: 0.1f becomes 0.1,
// where a plain cast would be written as 0.10000000149011612.
double f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (!utf8::valid(s)) throw Error::json("path contains invalid UTF-8 characters");
  return s;
}

namespace {
// The kinds numbers are compared within. A non-negative integer counts as
// unsigned however it was built, as it reads back from a file.
enum class NumberKind { NotANumber, Unsigned, Negative, Float };
NumberKind number_kind(const Value& v) {
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  // Unsigned values also count as integers for the library, so they must be sorted out above.
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
  if (v.is_number_float()) return NumberKind::Float;
  return NumberKind::NotANumber;
}
}  // namespace

bool same(const Value& a, const Value& b) {
  NumberKind ka = number_kind(a);
  NumberKind kb = number_kind(b);
  // Settled before the types are compared, because 1 stored signed and 1 stored unsigned differ in
  // type yet are the same here. A number against a non-number is false.
  if (ka != NumberKind::NotANumber || kb != NumberKind::NotANumber) return ka == kb && a == b;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      // With equal sizes and unique keys, looking up each key of a in b is enough. Members recurse
      // through same, so a nested 1 and 1.0 still differ.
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
