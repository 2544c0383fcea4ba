#include "core/media/orphans.hpp"

#include <string_view>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::ffmpeg {
namespace fs = std::filesystem;

std::string orphan_pattern(const fs::path& folder) {
  constexpr std::string_view kSpecial = ".[]()*+?{}|^$\\";
  std::string pattern;
  for (char c : utf8::lossy(folder.native())) {
    if (kSpecial.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void stop_orphans(const fs::path& folder) {
  const auto pkill = find_on_path("pkill");
  if (!pkill) return;
  try {
    process::run({*pkill, {"-9", "-f", orphan_pattern(folder)}, {}, {}});
  } catch (const Error&) {
    // Nothing left over to stop is the usual case; a pkill that will not run changes nothing.
  }
}

}  // namespace varnelle::ffmpeg
