// The render settings record: which files go into a render, how the three
// sound sources are mixed, the loudness target, the voice's offset, how the
// picture, the audio tracks and the subtitles are written, whether only a
// sample is rendered, and where the export goes. It is start_combine's
// argument, the render job's settings and half of the export's record in
// film.json; read back, it gives the same value, so a repeated request finds
// its saved job. Also the paths a render derives from it.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace varnelle::combine {

struct Channel {
  float db = 0;  // gain; 0 leaves the source as it is
  bool mute = false;
  bool operator==(const Channel&) const = default;
};

struct Mix {
  Channel voice;
  Channel music;
  Channel original;
  bool duck = false;  // lower the music and the film's sound under the voice
  bool operator==(const Mix&) const = default;
};

enum class Picture { Copy, Reencode };
enum class Tracks { KhmerAndOriginal, KhmerOnly };

struct Subs {
  enum class Kind { None, Track, Burn };
  Kind kind = Kind::None;
  std::filesystem::path path;  // the subtitle file of a track or a burn
  bool operator==(const Subs&) const = default;
};

struct Settings {
  std::filesystem::path video;                // input 0
  std::filesystem::path voice;                // input 1, the Khmer voice track
  std::optional<std::filesystem::path> music;  // input 2, music and effects
  bool split_music = false;
  Mix mix;
  float lufs = 0;
  std::int32_t offset_ms = 0;  // positive delays the voice, negative cuts its start
  Picture picture = Picture::Copy;
  Tracks tracks = Tracks::KhmerAndOriginal;
  Subs subs;
  std::optional<double> sample_from;  // seconds into the film; none: the whole film
  std::filesystem::path out;
  bool operator==(const Settings&) const = default;

  // The subtitle file of a track or a burn; none for "none".
  std::optional<std::filesystem::path> subs_path() const;
};

// Objects, or arrays of their values in field order (12, 4 and 2 values).
// Unit variants come as their text or as {"<text>": null}; a track or a
// burn only as a one-key object. Null `music` and `sample_from` are absent;
// a null `split_music` is an error, a missing one false.
void read_record(const json::Reader& r, Channel& out);
void read_record(const json::Reader& r, Mix& out);
void read_record(const json::Reader& r, Picture& out);
void read_record(const json::Reader& r, Tracks& out);
void read_record(const json::Reader& r, Subs& out);
void read_record(const json::Reader& r, Settings& out);

// The untyped form the job file and the manifest keep: all twelve keys,
// absent values as null, 32-bit floats as their exact widening. Throws
// Error::json for a path that is not UTF-8.
void to_json(json::Value& j, const Settings& settings);
json::Value to_value(const Settings& settings);

// The music file a split writes: the video with its last extension replaced
// by "music.wav" (added when it has none): film.mp4 → film.music.wav.
std::filesystem::path split_path(const std::filesystem::path& video);
// The cues beside a voice track: film.km.wav → film.km.srt.
std::filesystem::path cues_path(const std::filesystem::path& voice);
// The file name as text; empty when there is none or it is not UTF-8.
std::string name(const std::filesystem::path& path);

}  // namespace varnelle::combine
