// Test support: tiny real media made with ffmpeg's lavfi sources.
#pragma once
#include <filesystem>

#include "core/media/helpers.hpp"
#include "platform/process.hpp"

namespace varnelle::testing {

// A half-second 64x48 video with a sine tone, in the container `path` names.
inline bool make_video(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  process::Command cmd{ffmpeg::find_tool("ffmpeg"),
                       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=0.5", "-shortest", path.string()},
                       {},
                       {}};
  return process::run(cmd).success();
}

}  // namespace varnelle::testing
