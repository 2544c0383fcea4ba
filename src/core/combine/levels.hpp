// Level strips: one loudness value for every 100 ms of a media file's first
// audio stream, for the Combine screen. Computing one decodes the whole
// sound, read as it arrives in 100 ms windows (never held whole), so each
// strip is cached beside the file in ".work/levels/<name>.json" under a key
// of the file's size and modification time; a cache that cannot be written
// is no error.
// Blocks the caller's thread. Thread-safe: no shared state (two calls for
// one file both write the cache atomically).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace varnelle::combine {

struct Levels {
  std::uint32_t step_ms = 100;
  std::vector<std::int8_t> db;  // -60 (silence) to 0 (full scale)
  bool operator==(const Levels&) const = default;
};
void to_json(json::Ordered& j, const Levels& levels);
// Both keys required; a level outside -128..127 does not read.
void read_record(const json::Reader& r, Levels& out);

// A level in dB as the strip stores it: within -60 … 0, rounded half away from zero.
std::int8_t strip_db(double db);

// "<size>-Some(SystemTime { tv_sec: S, tv_nsec: N })" of the file's metadata.
// Throws Error::io when it cannot be read.
std::string levels_key(const std::filesystem::path& media);

// "<folder>/.work/levels/<name>.json" for "<folder>/<name>".
std::filesystem::path levels_cache(const std::filesystem::path& media);

// The strip of `media`: from the cache while its key matches, else computed
// with ffmpeg (whose exit status is not looked at: no sound gives no
// values) and cached. Throws Error::io (metadata, starting or reading
// ffmpeg) and Error::missing("ffmpeg").
Levels levels(const std::filesystem::path& media);

}  // namespace varnelle::combine
