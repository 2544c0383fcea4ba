// Helper programs (ffmpeg, ffprobe, yt-dlp, uv, brew, claude): where they are
// on disk, their versions, and installing and upgrading them with Homebrew.
// Nothing is cached: every call looks on disk again. Every call blocks
// (file-system checks, child processes run to completion).
// Thread-safe: no shared state.
#pragma once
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

// A system program (pkill) looked up in PATH alone (empty entries skipped);
// none when no folder of PATH holds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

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

}  // namespace varnelle::ffmpeg
