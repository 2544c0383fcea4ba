// Helper programs (ffmpeg, ffprobe, yt-dlp, uv, brew, claude): where they are
// on disk, their versions, installing and upgrading them with Homebrew, and
// the media facts ffprobe reports about a file.
// Nothing is cached: every call looks on disk again. Every call blocks
// (file-system checks, child processes run to completion).
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace varnelle::ffmpeg {

// The user's home folder as the environment names it: HOME, or USERPROFILE
// when HOME is not set; none when neither is set. Read afresh on every call.
std::optional<std::string> user_home();

// The helper program `name`, searched in VARNELLE_BIN_DIR, the running
// program's own folder, PATH (empty entries skipped), /opt/homebrew/bin,
// /usr/local/bin and ~/.local/bin, in that order; the first regular file
// (links followed) wins. Throws Error::missing(name).
std::filesystem::path find_tool(std::string_view name);

// What is known about one helper program.
struct ToolStatus {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> version;  // its first output line, up to " Copyright"
};
void to_json(json::Ordered& j, const ToolStatus& status);

// Never fails: a helper that is missing or will not run has no path or version.
ToolStatus tool_status(std::string_view name);
// ffmpeg, ffprobe and yt-dlp, in that order.
std::vector<ToolStatus> tool_statuses();

enum class Mode { Install, Upgrade };
// Installs or upgrades a helper with Homebrew and reports its status after.
// Throws Error::message for a helper this app does not install, a missing
// Homebrew or a run that did not make the helper usable; Error::io when brew
// cannot be started.
ToolStatus manage(std::string_view name, Mode mode);
ToolStatus install_tool(std::string_view name);
ToolStatus update_tool(std::string_view name);

// "helpers: ffmpeg=<path|missing> ffprobe=<…> yt-dlp=<…>", printed at start.
std::string helpers_line();

// What a media file holds, condensed from ffprobe's report. Written with all
// ten keys in this order, an absent value as null.
struct MediaFacts {
  double duration_s = 0;
  std::uint64_t size_bytes = 0;
  std::string container;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> video_codec;
  std::optional<double> fps;
  std::optional<std::string> audio_codec;
  std::optional<std::uint32_t> audio_channels;
  std::optional<std::uint32_t> audio_sample_rate;

  bool operator==(const MediaFacts&) const = default;
};
void to_json(json::Ordered& j, const MediaFacts& facts);
// duration_s, size_bytes and container are required; the rest may be missing or null.
void read_record(const json::Reader& r, MediaFacts& out);

// Runs ffprobe on `file`. Throws Error::missing (no ffprobe), Error::io (it
// cannot start), Error::failed("ffprobe", its trimmed standard error) and
// Error::json (its output is not JSON).
MediaFacts probe(const std::filesystem::path& file);

// The facts in an ffprobe JSON report of any shape: members that are missing
// or of another type give the defaults.
MediaFacts facts_from_report(const json::Value& report);

}  // namespace varnelle::ffmpeg
