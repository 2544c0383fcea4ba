// Test support: the render settings start_combine takes, as the page sends them.
#pragma once
#include <filesystem>

#include "base/json.hpp"

namespace varnelle::testing {

// A render of `video` with `voice` to `out`: the voice as it is, the film's
// sound lowered and ducked, the picture copied, both sound tracks, no
// subtitles.
inline json::Value render_settings(const std::filesystem::path& video, const std::filesystem::path& voice,
                                   const std::filesystem::path& out) {
  return {{"video", video.string()},
          {"voice", voice.string()},
          {"mix", {{"voice", {{"db", 0}, {"mute", false}}},
                   {"music", {{"db", 0}, {"mute", false}}},
                   {"original", {{"db", -12}, {"mute", false}}},
                   {"duck", true}}},
          {"lufs", -16},
          {"offset_ms", 0},
          {"picture", "copy"},
          {"tracks", "khmer_and_original"},
          {"subs", "none"},
          {"out", out.string()}};
}

}  // namespace varnelle::testing
