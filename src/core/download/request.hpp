// What a download carries from the page to its jobs: the quality to fetch,
// the part of the video, the user's choices, and the settings of one download
// job (one video), with their JSON forms and the text forms a job id is made
// from. The choices have no object of their own: their five keys stand beside
// the keys of the record that holds them.
// Thread-safe: no shared state.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace varnelle::download {

enum class Quality { P1080, P720, Audio };

// "1080", "720", "audio": the JSON text.
std::string_view quality_json(Quality quality);
// "P1080", "P720", "Audio": the form inside a job id.
std::string_view quality_text(Quality quality);
void to_json(json::Value& j, Quality quality);
void to_json(json::Ordered& j, Quality quality);
// Exactly one of the three JSON texts.
void read_record(const json::Reader& r, Quality& out);

// A part of a video, in seconds from its start.
struct Section {
  double from_s = 0;
  double to_s = 0;
  bool operator==(const Section&) const = default;
};
void to_json(json::Value& j, const Section& section);
// An object with both keys; whole numbers are read as seconds too.
void read_record(const json::Reader& r, Section& out);

struct Choices {
  Quality quality = Quality::P720;
  bool audio_too = false;  // also keep the sound by itself as .m4a
  bool captions = false;   // also fetch the uploader's English and Chinese captions
  std::optional<Section> section;
  bool rights = false;     // the user owns the video or may reuse it
  bool operator==(const Choices&) const = default;
};
// Reads the five keys from the object `r` (other keys are left alone).
Choices read_choices(const json::Reader& r);
// Writes the five keys into the object `j`.
void put_choices(json::Value& j, const Choices& choices);

// The settings of one download job, stored as the job's settings.
struct Settings {
  std::string url;
  std::string title;
  std::optional<double> duration_s;
  Choices choices;
  bool operator==(const Settings&) const = default;
};
// An object of eight keys (in byte order, as every stored settings value);
// absent values are null and every number is a float.
void to_json(json::Value& j, const Settings& settings);
void read_record(const json::Reader& r, Settings& out);

// "None", or "Some(Section { from_s: 30.0, to_s: 95.5 })".
std::string section_text(const std::optional<Section>& section);

// The shortest decimal that reads back as `value`, always with a fractional
// part ("30.0", "95.5"), in exponent form below 1e-4 and from 1e16 on
// ("1e-5", "1e16").
std::string debug_number(double value);
// The shortest decimal that reads back as `value`, never in exponent form and
// without a fractional part when it is whole ("30", "95.5", "0.00001").
std::string plain_number(double value);

}  // namespace varnelle::download
