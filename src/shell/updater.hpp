// The updater: asks the update endpoint for the latest release, downloads it
// with progress, checks its signature against the configured public key and
// installs it by replacing the program file. Relaunching is the process
// plug-in's business. Headless: nothing here needs the window.
// Thread-safe: no shared state; calls block, so run them off the main loop.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnelle::shell::updater {

struct Release {
  std::string version;
  std::string notes;     // the release notes, "" when none
  std::string pub_date;  // as the endpoint wrote it, "" when none
  std::string url;       // the program to download
  std::string signature;
};

// The release entry of this platform in the endpoint's listing,
// e.g. "linux-x86_64".
std::string platform_target();

// <0, 0, >0 as `a` is older than, the same as, or newer than `b`
// ("1.2.10" > "1.2.9"; a pre-release is older than its release).
int compare_versions(std::string_view a, std::string_view b);

// The latest release at `endpoint` when it is newer than `current`, else
// none. Throws Error::message when the endpoint cannot be read.
std::optional<Release> check(const std::string& endpoint, std::string_view current,
                             const std::string& target = platform_target());

struct Progress {
  std::function<void(std::optional<std::uint64_t> total)> started;
  std::function<void(std::uint64_t chunk)> chunk;
};

// Downloads the release, checks its signature against `public_key` and
// replaces `program` with it (atomically, keeping it executable). Nothing is
// written unless the signature holds. Throws Error::message on any failure.
void download_and_install(const Release& release, const std::string& public_key,
                          const std::filesystem::path& program, const Progress& progress = {});

}  // namespace varnelle::shell::updater
