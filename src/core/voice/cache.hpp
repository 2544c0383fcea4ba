// The clip cache: every clip spoken for a folder's subtitle files, in
// ".work/voice-cache" beside them, named after the line's key, so a line
// whose key is unchanged is never sent to an engine again. No index: each
// file is written whole and moved into place, and a clip counts as done once
// its metadata file "<key>.json" exists. A line is voiced by one writer at a
// time ("<key>.lock" lies there meanwhile), so two jobs that share the cache
// never pay twice for one line nor pair one's clip with the other's metadata.
// The files of a key: "<key>.raw.wav" (the engine's reply as it came, kept
// through the door for paid answers, so one the disk refuses is held in
// memory under its line's key until a later run writes it),
// "<key>.conv.wav" (that reply converted), "<key>.wav" (the trimmed clip),
// "<key>.json" (its Meta), "<key>.err" (the last failure's text) and
// "<key>-x<speed>.wav" (the clip sped up), and while they are written, the
// scratch files of their writers ("<name>.<pid>-<n>.part.wav",
// "<key>.conv.<pid>-<n>.wav"), which a voice job removes when their writer
// is gone. Nothing removes a finished clip.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/jobs/pause.hpp"
#include "core/paid.hpp"
#include "core/voice/lines.hpp"

namespace varnelle::voice {

// What marks a clip as finished: its length and its level outline.
struct Meta {
  std::uint64_t ms = 0;              // samples × 1000 ÷ 48000
  std::vector<std::uint8_t> peaks;   // at most 40 levels of 0 to 100
  bool operator==(const Meta&) const = default;
};

// {"ms":…,"peaks":[…]}, compact. Reading needs both keys (or the array
// [ms, peaks]) and refuses a key given twice; other keys are ignored.
void to_json(json::Ordered& j, const Meta& meta);
void read_record(const json::Reader& r, Meta& meta);

struct Cache {
  std::filesystem::path dir;

  // ".work/voice-cache" beside the subtitle file. Creates nothing.
  static Cache for_srt(const std::filesystem::path& srt);

  // "<dir>/<key>.<extension>".
  std::filesystem::path path(std::string_view key, std::string_view extension) const;
  // The engines' replies: the cache's own folder as a shelf of paid answers,
  // each under reply_name() of its line's key.
  paid::Shelf replies() const { return paid::Shelf(dir); }
  // "<key>.raw.wav".
  static std::string reply_name(std::string_view key);
  // The clip's Meta; none when "<key>.json" is missing or not a valid Meta.
  std::optional<Meta> meta(std::string_view key) const;
  // The text of "<key>.err"; none when missing, unreadable or not UTF-8.
  std::optional<std::string> error(std::string_view key) const;
  // The line's turn to be voiced, held until destroyed; waits while another
  // job or process holds it. Throws Error::paused() when `pause` comes
  // first, and Error::io.
  FileLock hold(std::string_view key, const jobs::PauseSignal& pause) const;
  // Keeps `text` as the line's last failure. Throws Error::io.
  void fail(std::string_view key, std::string_view text) const;
  // "<dir>/<key>-x<speed, 2 decimals>.wav".
  std::filesystem::path sped(std::string_view key, float speed) const;
  // The clip the track lays for a line: the sped-up file of the fit's speed
  // when that is above 1.0 and the file is there, else "<key>.wav".
  std::filesystem::path placed(std::string_view key, const Fit& fit) const;
};

}  // namespace varnelle::voice
