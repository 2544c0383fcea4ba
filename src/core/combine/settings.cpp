/*
 * Reads the render settings from JSON, writes them back in object form and derives file paths from
 * them. The Settings reader calls the readers of its parts, and the Mix reader that of Channel;
 * each record takes an array or an object. Picture and Tracks share unit_variant() and use the
 * same text tables for reading and writing. What to_json() writes is a form the readers accept, so
 * a saved record can be loaded again.
 */
#include "core/combine/settings.hpp"

#include <fmt/format.h>
#include <array>
#include <string_view>

#include "base/utf8.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

// Fails unless an array holds exactly `count` values.
void expect_length(const json::Reader& r, std::size_t count, std::string_view record) {
  // Checked before the elements are read, so a wrong length is reported as such and not as a
  // missing or mistyped element.
  if (r.size() != count)
    r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", r.size(), record, count));
}

// An enumeration of two variants without values: its text, or
// {"<text>": null}. Answers the variant's index.
std::size_t unit_variant(const json::Reader& r, std::string_view type, const std::array<std::string_view, 2>& names) {
  // Both {"reencode": null} and "reencode" give index 1 with the Picture names. The callers cast
  // the index straight to their enumeration, so nothing but the position of a listed name may come
  // out.
  const json::Value& v = r.value();
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object()) {
    // The size check also covers an empty object, which has no first entry to read below.
    if (v.size() != 1) r.fail("invalid type: map, expected map with a single key");
    text = v.begin().key();
    if (!v.begin().value().is_null()) r.entry(text).fail_type("unit variant");
  } else {
    r.fail_type(fmt::format("enum {}", type));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  r.fail(fmt::format("unknown variant `{}`, expected `{}` or `{}`", text, names[0], names[1]));
}

// The order of each table must match its enumeration, because the index serves as the enumerator's
// value in both directions. kSubs is used for writing alone: the Subs reader spells out its names
// itself, so a renamed variant has to change in both places.
constexpr std::array<std::string_view, 2> kPictures = {"copy", "reencode"};
constexpr std::array<std::string_view, 2> kTracks = {"khmer_and_original", "khmer_only"};
constexpr std::array<std::string_view, 3> kSubs = {"none", "track", "burn"};

json::Value channel_value(const Channel& c) {
  return {{"db", static_cast<double>(c.db)}, {"mute", c.mute}};
}

}  // namespace

std::optional<fs::path> Settings::subs_path() const {
  // The kind decides, not the path: a track or a burn with an empty path still answers that empty
  // path.
  if (subs.kind == Subs::Kind::None) return std::nullopt;
  return subs.path;
}

void read_record(const json::Reader& r, Channel& c) {
  // Element positions follow the field order, here and in the other records, so moving a field
  // changes what a stored array means.
  if (r.value().is_array()) {
    expect_length(r, 2, "Channel");
    c.db = r.element(0).as<float>();
    c.mute = r.element(1).as<bool>();
    return;
  }
  r.expect_object("struct Channel");
  c.db = r.get<float>("db");
  c.mute = r.get<bool>("mute");
}

void read_record(const json::Reader& r, Mix& m) {
  if (r.value().is_array()) {
    expect_length(r, 4, "Mix");
    m.voice = r.element(0).as<Channel>();
    m.music = r.element(1).as<Channel>();
    m.original = r.element(2).as<Channel>();
    m.duck = r.element(3).as<bool>();
    return;
  }
  r.expect_object("struct Mix");
  m.voice = r.get<Channel>("voice");
  m.music = r.get<Channel>("music");
  m.original = r.get<Channel>("original");
  m.duck = r.get<bool>("duck");
}

void read_record(const json::Reader& r, Picture& p) {
  p = static_cast<Picture>(unit_variant(r, "Picture", kPictures));
}

void read_record(const json::Reader& r, Tracks& t) {
  t = static_cast<Tracks>(unit_variant(r, "Tracks", kTracks));
}

void read_record(const json::Reader& r, Subs& s) {
  const json::Value& v = r.value();
  std::string key;
  if (v.is_string()) {
    key = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) r.fail("invalid type: map, expected map with a single key");
    key = v.begin().key();
  } else {
    r.fail_type("enum Subs");
  }
  // The name is checked before the form, so an unknown text is reported as an unknown variant,
  // while a bare "burn" gets the message about its missing value.
  if (key != "none" && key != "track" && key != "burn")
    r.fail(fmt::format("unknown variant `{}`, expected one of `none`, `track`, `burn`", key));
  if (key == "none") {
    if (v.is_object() && !v.begin().value().is_null()) r.entry(key).fail_type("unit variant");
    // Resetting the whole value also clears an earlier path, so it equals a default Subs.
    s = {};
    return;
  }
  // A track or a burn names its file: a bare text is not enough.
  if (v.is_string()) r.fail("invalid type: unit variant, expected newtype variant");
  // "none" has returned above, so whatever is not "track" is "burn": {"burn": "a.srt"} gives Burn
  // with the path a.srt.
  s.kind = key == "track" ? Subs::Kind::Track : Subs::Kind::Burn;
  s.path = r.entry(key).as<fs::path>();
}

void read_record(const json::Reader& r, Settings& s) {
  if (r.value().is_array()) {
    // All twelve places are needed here, with null for absent music or sample start; `split_music`
    // has no default in this form.
    expect_length(r, 12, "Settings");
    s.video = r.element(0).as<fs::path>();
    s.voice = r.element(1).as<fs::path>();
    s.music = r.element(2).as<std::optional<fs::path>>();
    s.split_music = r.element(3).as<bool>();
    s.mix = r.element(4).as<Mix>();
    s.lufs = r.element(5).as<float>();
    s.offset_ms = r.element(6).as<std::int32_t>();
    s.picture = r.element(7).as<Picture>();
    s.tracks = r.element(8).as<Tracks>();
    s.subs = r.element(9).as<Subs>();
    s.sample_from = r.element(10).as<std::optional<double>>();
    s.out = r.element(11).as<fs::path>();
    return;
  }
  r.expect_object("struct Settings");
  s.video = r.get<fs::path>("video");
  s.voice = r.get<fs::path>("voice");
  s.music = r.get_optional<fs::path>("music");
  // Missing means false; null is no boolean.
  s.split_music = r.value().contains("split_music") ? r.get<bool>("split_music") : false;
  s.mix = r.get<Mix>("mix");
  s.lufs = r.get<float>("lufs");
  s.offset_ms = r.get<std::int32_t>("offset_ms");
  s.picture = r.get<Picture>("picture");
  s.tracks = r.get<Tracks>("tracks");
  s.subs = r.get<Subs>("subs");
  s.sample_from = r.get_optional<double>("sample_from");
  s.out = r.get<fs::path>("out");
}

void to_json(json::Value& j, const Settings& s) {
  // Keys are written even when their value is null, so the result does not depend on which options
  // are set.
  j = json::Value::object();
  j["video"] = json::path_text(s.video);
  j["voice"] = json::path_text(s.voice);
  j["music"] = json::path_or_null<json::Value>(s.music);
  j["split_music"] = s.split_music;
  j["mix"] = {{"voice", channel_value(s.mix.voice)},
              {"music", channel_value(s.mix.music)},
              {"original", channel_value(s.mix.original)},
              {"duck", s.mix.duck}};
  // Widening a float to a double is exact, and narrowing it on reading gives the same float: 0.1f
  // is stored as about 0.100000001 and comes back as 0.1f.
  j["lufs"] = static_cast<double>(s.lufs);
  j["offset_ms"] = s.offset_ms;
  j["picture"] = std::string(kPictures[static_cast<std::size_t>(s.picture)]);
  j["tracks"] = std::string(kTracks[static_cast<std::size_t>(s.tracks)]);
  // "none" is written as bare text, the other two as one key holding the path, the shapes the Subs
  // reader takes.
  if (s.subs.kind == Subs::Kind::None)
    j["subs"] = "none";
  else
    j["subs"] = json::Value::object(
        {{std::string(kSubs[static_cast<std::size_t>(s.subs.kind)]), json::path_text(s.subs.path)}});
  j["sample_from"] = json::or_null<json::Value>(s.sample_from);
  j["out"] = json::path_text(s.out);
}

json::Value to_value(const Settings& settings) {
  json::Value j;
  to_json(j, settings);
  return j;
}

// replace_extension() changes the path in place, hence the copy; it also adds the dot that
// "music.wav" lacks.
fs::path split_path(const fs::path& video) { return fs::path(video).replace_extension("music.wav"); }

// Just the last extension goes, so the "km" of film.km.wav stays.
fs::path cues_path(const fs::path& voice) { return fs::path(voice).replace_extension("srt"); }

// A path that ends in a separator has no file name and gives an empty text.
std::string name(const fs::path& path) {
  const std::string file = path.filename().native();
  return utf8::valid(file) ? file : std::string();
}

}  // namespace varnelle::combine
