// Test support: tiny real media made with ffmpeg's lavfi sources.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnelle::testing {

// A half-second 64x48 video with a sine tone, in the container `path` names.
inline bool make_video(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 "
      "-f lavfi -i sine=frequency=440:duration=0.5 -shortest '" + path.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace varnelle::testing
