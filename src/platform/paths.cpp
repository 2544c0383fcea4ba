#include "platform/paths.hpp"

#include <cstdlib>

#include "base/error.hpp"

namespace varnelle::paths {
namespace fs = std::filesystem;

std::optional<fs::path> user_config_dir() {
  // XDG says a relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

fs::path app_config_dir() {
  auto base = user_config_dir();
  if (!base) throw Error::message("unknown path");
  return *base / kAppId;
}

}  // namespace varnelle::paths
