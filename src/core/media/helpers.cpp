/*
 * Finds helper programs on disk, asks them for their version, and has Homebrew install or upgrade
 * them. The folder list is built afresh from the environment for each lookup, so a program
 * installed a moment ago is found by the next one. find_tool() carries the rest: tool_status()
 * runs the file it finds, manage() uses it to reach brew and then judges the outcome through
 * tool_status(), and helpers_line() turns its exception into a word. find_on_path() stands apart
 * and reads PATH alone.
 */
#include "core/media/helpers.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace varnelle::ffmpeg {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHomebrewMissing =
    "Homebrew was not found, and it is what installs the helper programs. Install it from "
    "https://brew.sh, then try again.";

// A variable set to nothing gives an empty string, not none. Callers see the difference:
// user_home() stops at an empty HOME and does not go on to USERPROFILE.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The folders of PATH, in order. An empty entry would mean the working
// folder: a program lying in whatever folder the studio was started from
// must never be run, so empty entries are skipped.
void add_path_folders(std::vector<fs::path>& folders) {
  auto path = env("PATH");
  if (!path) return;
  std::string_view rest = *path;
  // "/usr/bin::/bin" gives "/usr/bin", "" and "/bin" in three passes; the last has no colon behind
  // it, which ends the loop.
  while (true) {
    auto colon = rest.find(':');
    auto entry = rest.substr(0, colon);
    if (!entry.empty()) folders.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

// The folders searched for helper programs, in order.
std::vector<fs::path> search_folders() {
  std::vector<fs::path> folders;
  // Taken as it stands: an empty value means the working folder.
  if (auto bin = env("VARNELLE_BIN_DIR")) folders.emplace_back(*bin);
  std::error_code ec;
  // Where /proc does not exist, the error code is set and the program's own folder is left out of
  // the search; nothing is thrown.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) folders.push_back(self.parent_path());
  add_path_folders(folders);
  folders.emplace_back("/opt/homebrew/bin");
  folders.emplace_back("/usr/local/bin");
  if (auto home = user_home()) folders.push_back(fs::path(*home) / ".local" / "bin");
  return folders;
}

}  // namespace

std::optional<std::string> user_home() {
  if (auto home = env("HOME")) return home;
  return env("USERPROFILE");
}

fs::path find_tool(std::string_view name) {
  for (const fs::path& folder : search_folders()) {
    fs::path candidate = folder.empty() ? fs::path(name) : folder / name;
    // With an error code, a folder that is missing or cannot be looked into counts as no match,
    // and the search goes on to the next.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  throw Error::missing(std::string(name));
}

std::optional<fs::path> find_on_path(std::string_view name) {
  std::vector<fs::path> folders;
  add_path_folders(folders);
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  }
  return std::nullopt;
}

void to_json(json::Ordered& j, const ToolStatus& status) {
  j = json::Ordered::object();
  j["name"] = status.name;
  j["path"] = json::or_null(status.path);
  j["version"] = json::or_null(status.version);
}

// Fills the status step by step and returns at the first step that fails, so a version is only
// ever given together with a path.
ToolStatus tool_status(std::string_view name) {
  ToolStatus status{std::string(name), std::nullopt, std::nullopt};
  fs::path path;
  try {
    path = find_tool(name);
  } catch (const Error&) {
    return status;
  }
  status.path = utf8::lossy(path.native());
  // uv and yt-dlp take the long option, ffmpeg and ffprobe the one with a single dash.
  const char* flag = (name == "uv" || name == "yt-dlp") ? "--version" : "-version";
  process::Output out;
  try {
    out = process::run({path, {flag}, {}, {}});
  } catch (const Error&) {
    return status;  // found but will not start: no version
  }
  if (out.out.empty()) return status;
  std::string_view line = out.out;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (auto copyright = line.find(" Copyright"); copyright != std::string_view::npos)
    line = line.substr(0, copyright);
  status.version = std::string(line);
  return status;
}

std::vector<ToolStatus> tool_statuses() {
  return {tool_status("ffmpeg"), tool_status("ffprobe"), tool_status("yt-dlp")};
}

namespace {

// ffprobe comes with the ffmpeg formula, so both names lead to it. None makes manage() refuse the
// name before it looks for brew.
std::optional<std::string> formula_of(std::string_view name) {
  if (name == "uv") return "uv";
  if (name == "ffmpeg" || name == "ffprobe") return "ffmpeg";
  if (name == "yt-dlp") return "yt-dlp";
  return std::nullopt;
}

process::Output brew_run(const fs::path& brew, const char* verb, const std::string& formula,
                         const char* no_auto_update) {
  process::Command cmd{brew, {verb, formula}, {}, {}};
  cmd.env["HOMEBREW_NO_AUTO_UPDATE"] = no_auto_update;
  return process::run(cmd);
}

}  // namespace

ToolStatus manage(std::string_view name, Mode mode) {
  auto formula = formula_of(name);
  if (!formula) throw Error::message("`" + std::string(name) + "` is not a helper this app installs.");
  fs::path brew;
  try {
    brew = find_tool("brew");
  } catch (const Error&) {
    throw Error::message(kHomebrewMissing);
  }
  const bool install = mode == Mode::Install;
  process::Output last = brew_run(brew, install ? "install" : "upgrade", *formula, install ? "1" : "0");
  // An upgrade that fails because Homebrew does not have the formula turns into an install. `last`
  // then holds the second run, so the verdict and the error text below speak of that one.
  if (!install && !last.success() && (last.out + "\n" + last.err).find("not installed") != std::string::npos)
    last = brew_run(brew, "install", *formula, "0");

  ToolStatus status = tool_status(name);
  // After an install, finding the helper is enough, whatever status brew ended with. An upgrade
  // must also have succeeded, since the old copy would still be found after a failed one.
  if (status.path && (install || last.success())) return status;
  throw Error::message("Homebrew could not " + std::string(install ? "install" : "update") + " " +
                       std::string(name) + ": " + last.reason());
}

ToolStatus install_tool(std::string_view name) { return manage(name, Mode::Install); }
ToolStatus update_tool(std::string_view name) { return manage(name, Mode::Upgrade); }

std::string helpers_line() {
  std::string line = "helpers:";
  for (const char* name : {"ffmpeg", "ffprobe", "yt-dlp"}) {
    std::string where;
    // The try block sits inside the loop so that one missing helper does not hide the others.
    try {
      where = utf8::lossy(find_tool(name).native());
    } catch (const Error&) {
      where = "missing";
    }
    line += std::string(" ") + name + "=" + where;
  }
  return line;
}

}  // namespace varnelle::ffmpeg
