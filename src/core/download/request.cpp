/*
 * Turns download settings into JSON records and back, and writes numbers as text. A settings
 * record is one flat object: the settings' own keys go in first, then the choices are added beside
 * them, and reading takes both from the same reader. Number texts split a double into its shortest
 * digits and a power of ten, then lay those out with or without an exponent. The quality and
 * section texts feed the hash in job_id, so a change to their form gives new ids and earlier saved
 * jobs are no longer found.
 */
#include "core/download/request.hpp"

#include <fmt/format.h>
#include <array>
#include <charconv>
#include <cmath>

namespace varnelle::download {
namespace {

struct QualityName {
  Quality quality;
  std::string_view json;
  std::string_view text;
};

// Indexed by the enum's value in quality_json and quality_text, so the rows must stay in the order
// of Quality.
constexpr std::array<QualityName, 3> kQualities{{
    {Quality::P1080, "1080", "P1080"},
    {Quality::P720, "720", "P720"},
    {Quality::Audio, "audio", "Audio"},
}};

// The shortest digits that read back as |value| and the power of ten of the
// first: 95.5 gives "955" and 1, 0.00001 gives "1" and -5.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// Needs a finite value, as the text of NaN or infinity has no exponent to split at; both callers
// rule those out first.
Digits shortest_digits(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const auto e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e))
    if (c != '.') out.digits += c;
  const std::string_view power = text.substr(e + 1);
  // from_chars does not accept a leading "+", so the one in "9.55e+01" is stepped over.
  std::from_chars(power.data() + (power.front() == '+' ? 1 : 0), power.data() + power.size(), out.exponent);
  return out;
}

// The digits written out without an exponent; `point_zero` keeps ".0" on
// whole values.
std::string fixed(const Digits& d, bool point_zero) {
  const int count = static_cast<int>(d.digits.size());
  // With "1" and -5, four zeros go in after the point: "0.00001".
  if (d.exponent < 0) return "0." + std::string(static_cast<std::size_t>(-d.exponent - 1), '0') + d.digits;
  // No digit falls behind the point: "3" and 1 is padded with one zero to "30".
  if (count <= d.exponent + 1) {
    std::string whole = d.digits + std::string(static_cast<std::size_t>(d.exponent + 1 - count), '0');
    return point_zero ? whole + ".0" : whole;
  }
  return d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1)) + "." +
         d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
}

std::optional<std::string> not_finite(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// Reads the sign bit, since -0.0 < 0 is false and the minus would be lost.
std::string sign(double value) { return std::signbit(value) ? "-" : ""; }


}  // namespace

std::string_view quality_json(Quality quality) { return kQualities[static_cast<std::size_t>(quality)].json; }
std::string_view quality_text(Quality quality) { return kQualities[static_cast<std::size_t>(quality)].text; }

void to_json(json::Value& j, Quality quality) { j = std::string(quality_json(quality)); }
void to_json(json::Ordered& j, Quality quality) { j = std::string(quality_json(quality)); }

void read_record(const json::Reader& r, Quality& out) {
  if (!r.value().is_string()) r.fail_type("variant identifier");
  const auto& s = r.value().get_ref<const std::string&>();
  for (const auto& q : kQualities) {
    if (q.json == s) {
      out = q.quality;
      return;
    }
  }
  r.fail(fmt::format("unknown variant `{}`, expected one of `1080`, `720`, `audio`", s));
}

void to_json(json::Value& j, const Section& section) {
  j = json::Value::object();
  j["from_s"] = section.from_s;
  j["to_s"] = section.to_s;
}

void read_record(const json::Reader& r, Section& out) {
  r.expect_object("struct Section");
  out.from_s = r.get<double>("from_s");
  out.to_s = r.get<double>("to_s");
}

// Leaves the check that `r` is an object to its callers, which make it before reading their own
// keys.
Choices read_choices(const json::Reader& r) {
  Choices c;
  c.quality = r.get<Quality>("quality");
  c.audio_too = r.get<bool>("audio_too");
  c.captions = r.get<bool>("captions");
  c.section = r.get_optional<Section>("section");
  c.rights = r.get<bool>("rights");
  return c;
}

// Adds to `j` without resetting it, so the keys the caller has already written stay.
void put_choices(json::Value& j, const Choices& c) {
  j["quality"] = c.quality;
  j["audio_too"] = c.audio_too;
  j["captions"] = c.captions;
  j["section"] = json::or_null<json::Value>(c.section);
  j["rights"] = c.rights;
}

void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  j["url"] = s.url;
  j["title"] = s.title;
  j["duration_s"] = json::or_null<json::Value>(s.duration_s);
  put_choices(j, s.choices);
}

void read_record(const json::Reader& r, Settings& out) {
  r.expect_object("struct Settings");
  out.url = r.get<std::string>("url");
  out.title = r.get<std::string>("title");
  out.duration_s = r.get_optional<double>("duration_s");
  out.choices = read_choices(r);
}

std::string section_text(const std::optional<Section>& section) {
  if (!section) return "None";
  // Doubled braces are fmt's escape for a single one.
  return fmt::format("Some(Section {{ from_s: {}, to_s: {} }})", debug_number(section->from_s),
                     debug_number(section->to_s));
}

std::string debug_number(double value) {
  if (auto text = not_finite(value)) return *text;
  // Zero is below 1e-4 and would otherwise take the exponent form, as "0e0".
  if (value == 0) return sign(value) + "0.0";
  const double magnitude = std::fabs(value);
  const Digits d = shortest_digits(value);
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    // The point is written only when digits follow the first: "15" and -7 gives "1.5e-7", "1" and
    // 16 gives "1e16".
    std::string mantissa = d.digits.substr(0, 1);
    if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
    return fmt::format("{}{}e{}", sign(value), mantissa, d.exponent);
  }
  return sign(value) + fixed(d, true);
}

// Large values are written out in full, so 1e20 becomes a 1 and twenty zeros; negative zero gives
// "-0".
std::string plain_number(double value) {
  if (auto text = not_finite(value)) return *text;
  if (value == 0) return sign(value) + "0";
  return sign(value) + fixed(shortest_digits(value), false);
}

}  // namespace varnelle::download
