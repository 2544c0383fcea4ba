// Where the user's folders are on this platform (XDG on Linux).
#pragma once
#include <filesystem>
#include <optional>

namespace varnelle::paths {

inline constexpr const char* kAppId = "com.varnelle.app";

// The platform's per-user configuration folder (XDG_CONFIG_HOME, else
// HOME/.config), or none when neither can be determined.
std::optional<std::filesystem::path> user_config_dir();

// The application's configuration folder: user_config_dir() joined with the
// application id. Throws Error::message("unknown path") when there is none.
// Creates nothing.
std::filesystem::path app_config_dir();

}  // namespace varnelle::paths
