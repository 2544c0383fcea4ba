/*
 * Turns a media file's first audio stream into a strip of whole-decibel levels and keeps that
 * strip in a JSON cache beside the media. A request first builds a key from the file's metadata
 * and returns the cached strip if the stored key is equal. Otherwise ffmpeg's raw samples are
 * piped through window by window, each reduced to one level, and the result is written back with
 * the key. A cache that fails to read or write costs only a recomputation.
 */
#include "core/combine/levels.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLevelWindowBytes = 1600;  // 100 ms of mono 16-bit samples at 8000 Hz

// Takes the root mean square of little-endian 16-bit samples; bytes 00 C0 give -16384, or -0.5.
// The caller must pass at least two bytes, since the sum is divided by the sample count. The 1e-6
// floor keeps digital silence out of log10(0): it gives -120 dB, which strip_db raises to -60.
std::int8_t window_db(std::string_view bytes) {
  const std::size_t n = bytes.size() / 2;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]), hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    const double s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)) / 32768.0;
    sum += s * s;
  }
  const double rms = std::max(std::sqrt(sum / static_cast<double>(n)), 1e-6);
  return strip_db(20 * std::log10(rms));
}

struct Cached {
  std::string key;
  Levels levels;
};

void read_record(const json::Reader& r, Cached& out) {
  r.expect_array("a cached level strip");
  if (r.size() != 2) r.fail("a cached level strip holds two values");
  out = {r.element(0).as<std::string>(), r.element(1).as<Levels>()};
}

}  // namespace

void to_json(json::Ordered& j, const Levels& levels) {
  j = json::Ordered::object();
  j["step_ms"] = levels.step_ms;
  j["db"] = levels.db;
}

void read_record(const json::Reader& r, Levels& out) {
  r.expect_object("struct Levels");
  out.step_ms = r.get<std::uint32_t>("step_ms");
  const json::Reader db = r.field("db");
  db.expect_array("a sequence");
  out.db.clear();
  for (std::size_t i = 0; i < db.size(); ++i) {
    // Read wide and checked before narrowing, so 200 is refused instead of wrapping to -56.
    const auto value = db.element(i).as<std::int32_t>();
    if (value < -128 || value > 127) db.element(i).fail(fmt::format("invalid value: integer `{}`, expected i8", value));
    out.db.push_back(static_cast<std::int8_t>(value));
  }
}

// Clamping comes before the cast, so the value fits the type: -72.3 becomes -60, and -6.5 becomes
// -7.
std::int8_t strip_db(double db) { return static_cast<std::int8_t>(std::round(std::clamp(db, -60.0, 0.0))); }

std::string levels_key(const fs::path& media) {
  struct stat st {};
  if (::stat(media.c_str(), &st) != 0) throw Error::io(std::error_code(errno, std::system_category()));
  return fmt::format("{}-Some(SystemTime {{ tv_sec: {}, tv_nsec: {} }})", st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

fs::path levels_cache(const fs::path& media) {
  std::string name = media.filename().string();
  if (!utf8::valid(name)) name.clear();
  return media.parent_path() / ".work" / "levels" / (name + ".json");
}

Levels levels(const fs::path& media) {
  // Taken before decoding, so if the file changes meanwhile, the strip is stored under the old key
  // and the next call recomputes it.
  const std::string key = levels_key(media);
  const fs::path cache = levels_cache(media);
  try {
    Cached cached = json::read<Cached>(read_bytes(cache));
    if (cached.key == key) return std::move(cached.levels);
  } catch (const Error&) {
    // No cache yet, or one that does not read: the strip is computed afresh.
  }

  // "-flush_packets 0": the samples come in full buffers, not one small write per decoded packet.
  process::Child ffmpeg = ffmpeg::start({.args = {"-nostdin", "-v", "error", "-i", media.string(), "-map", "0:a:0",
                                                  "-ac", "1", "-ar", "8000", "-f", "s16le", "-flush_packets", "0", "-"},
                                         .raw_out = true});
  Levels strip;
  // A short last window still gives a level, averaged over the samples it has.
  for (std::string window; (window = ffmpeg.read_out(kLevelWindowBytes)).size() >= 2;) strip.db.push_back(window_db(window));
  ffmpeg.wait();  // its status does not matter: no sound is an empty strip

  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return strip;
  try {
    json::Ordered record = json::Ordered::array();
    record.push_back(key);
    record.push_back(json::Ordered(strip));
    write_atomic(cache, json::compact(record));
  } catch (const Error&) {
    // An unwritable cache only means the strip is computed again next time.
  }
  return strip;
}

}  // namespace varnelle::combine
