// The best picture moments of a film, for covers and key art: the middle 90 %
// of the film is cut into equal windows, six small frames are grabbed from
// each, and each window offers its best-scoring frame. One ffmpeg run grabs
// up to four windows, each run on a thread of its own; the call returns once
// all have ended.
// Blocks the caller's thread. Thread-safe: the film's facts come from
// ffmpeg::probe_shared.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace varnelle::combine {

struct Moment {
  std::uint64_t at_ms = 0;
  double score = 0;  // above 0; higher is a better picture
};
void to_json(json::Ordered& j, const Moment& moment);

// How a film of `duration_s` is sampled in `n` windows: from `start`, each
// window `span` long, its six frames `step` apart (0.04 s to 3 s).
struct Windows {
  double start = 0;
  double span = 0;
  double step = 0;
  // The time of window i's first frame: its six frames sit in its middle.
  double first(std::size_t i) const;
};
Windows windows(double duration_s, std::size_t n);

// How good a cover packed 8-bit RGB makes: 0 when it is too dark, too
// bright or too flat, or its whole pixels are not width × height; else its
// spread, detail and colour together.
double picture_score(std::string_view rgb, std::uint32_t width, std::uint32_t height);

// At most n moments, in window order; a window without a usable frame is
// left out. Throws the probe's error, Error::missing("ffmpeg"), and
// Error::message "No clear picture was found in this film." when no window
// offers one (or a thread cannot be started, with its own text).
std::vector<Moment> moments(const std::filesystem::path& video, std::size_t n);

}  // namespace varnelle::combine
