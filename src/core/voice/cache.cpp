/*
 * Turns a line's key into file names under one folder and reads or writes what lies there. Nothing
 * is remembered between calls, so what a method tells is what the disk holds at that moment.
 * Reading is lenient: a metadata or failure file that cannot be used gives an empty result, while
 * taking the lock and writing a failure can throw. A writer takes the key's lock with hold()
 * before it touches the other files.
 */
#include "core/voice/cache.hpp"

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/pausable.hpp"

namespace varnelle::voice {
namespace fs = std::filesystem;

void to_json(json::Ordered& j, const Meta& meta) {
  j = json::Ordered::object();
  j["ms"] = meta.ms;
  j["peaks"] = meta.peaks;
}

namespace {

// The levels read straight from the array: the screen reads one Meta per
// cue every time it refreshes. Anything but levels of 0 to 255 goes to the
// general decoder, which says where the fault is.
std::vector<std::uint8_t> read_peaks(const json::Reader& r) {
  std::vector<std::uint8_t> peaks;
  if (r.value().is_array()) {
    peaks.reserve(r.size());
    for (const json::Value& level : r.value()) {
      // Compared at full width before the cast, since a level of 300 would otherwise wrap to 44.
      // One odd level sends the whole array to the general decoder.
      if (!level.is_number_unsigned() || level.get<std::uint64_t>() > 255) return r.as<std::vector<std::uint8_t>>();
      peaks.push_back(static_cast<std::uint8_t>(level.get<std::uint64_t>()));
    }
    return peaks;
  }
  return r.as<std::vector<std::uint8_t>>();
}

}  // namespace

void read_record(const json::Reader& r, Meta& meta) {
  if (r.value().is_array()) {
    if (r.size() != 2) r.fail(fmt::format("invalid length {}, expected struct Meta with 2 elements", r.size()));
    meta = {r.element(0).as<std::uint64_t>(), read_peaks(r.element(1))};
    return;
  }
  r.expect_object("struct Meta");
  meta.ms = r.get<std::uint64_t>("ms");
  meta.peaks = read_peaks(r.field("peaks"));
}

Cache Cache::for_srt(const fs::path& srt) { return {srt.parent_path() / ".work" / "voice-cache"}; }

fs::path Cache::path(std::string_view key, std::string_view extension) const {
  return dir / fmt::format("{}.{}", key, extension);
}

std::string Cache::reply_name(std::string_view key) { return fmt::format("{}.raw.wav", key); }

std::optional<Meta> Cache::meta(std::string_view key) const {
  try {
    return json::read<Meta>(read_bytes(path(key, "json")));
  } catch (const Error&) {
    return std::nullopt;  // not finished, or damaged: voiced again
  }
}

std::optional<std::string> Cache::error(std::string_view key) const {
  try {
    std::string text = read_bytes(path(key, "err"));
    // Text that is not UTF-8 falls through to the empty result below, just as a missing file does.
    if (utf8::valid(text)) return text;
  } catch (const Error&) {
    // No failure kept: the cue shows as waiting.
  }
  return std::nullopt;
}

FileLock Cache::hold(std::string_view key, const jobs::PauseSignal& pause) const {
  const fs::path file = path(key, "lock");
  return pause.until([&](std::stop_token stop) {
    for (;;) {
      if (auto lock = FileLock::try_take(file)) return std::move(*lock);
      // The loop does not look at `stop` itself, so the sleep has to be given it. A free lock is
      // taken without any wait.
      pausable::sleep_for(std::chrono::milliseconds(20), stop);
    }
  });
}

void Cache::fail(std::string_view key, std::string_view text) const { write_atomic(path(key, "err"), text); }

fs::path Cache::sped(std::string_view key, float speed) const {
  return dir / fmt::format("{}-x{}.wav", key, fixed(speed, 2));
}

fs::path Cache::placed(std::string_view key, const Fit& fit) const {
  // A speed of exactly 1.0 goes straight to the plain clip.
  if (fit.speed > 1.0f) {
    fs::path faster = sped(key, fit.speed);
    std::error_code ec;
    // With `ec` a failed look at the disk counts as not there, and the plain clip is laid instead
    // of an exception thrown.
    if (fs::is_regular_file(faster, ec)) return faster;
  }
  return path(key, "wav");
}

}  // namespace varnelle::voice
