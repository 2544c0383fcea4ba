#include "core/combine/moments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWidth = 160, kHeight = 90;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;
constexpr int kFrames = 6;

// The best frame of window i, or none. Whatever ffmpeg wrote counts, however it ended.
std::optional<Moment> best_of_window(const fs::path& video, const Windows& w, std::size_t i) {
  const double t0 = w.first(i);
  process::Output out;
  try {
    out = ffmpeg::run({.args = {"-nostdin", "-v", "error", "-ss", fmt::format("{:.3f}", t0), "-i", video.string(),
                                "-map", "0:v:0", "-vf", fmt::format("fps=1/{:.3f},scale={}:{}", w.step, kWidth, kHeight),
                                "-frames:v", "6", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                       .raw_out = true,
                       .check_status = false});
  } catch (const Error&) {
    return std::nullopt;  // ffmpeg would not start for this window
  }
  std::optional<Moment> best;
  const std::size_t frames = out.out.size() / kFrameBytes;
  for (std::size_t g = 0; g < frames; ++g) {
    const double score = picture_score(std::string_view(out.out).substr(g * kFrameBytes, kFrameBytes), kWidth, kHeight);
    if (score <= 0 || (best && score < best->score)) continue;  // a tie goes to the later frame
    const double at = (t0 + w.step * static_cast<double>(g)) * 1000;
    best = Moment{at > 0 ? static_cast<std::uint64_t>(at) : 0, score};
  }
  return best;
}

}  // namespace

void to_json(json::Ordered& j, const Moment& m) {
  j = json::Ordered::object();
  j["at_ms"] = m.at_ms;
  j["score"] = m.score;
}

double Windows::first(std::size_t i) const { return start + span * static_cast<double>(i) + (span - kFrames * step) / 2; }

Windows windows(double duration_s, std::size_t n) {
  Windows w;
  w.start = 0.05 * duration_s;
  w.span = 0.9 * duration_s / static_cast<double>(std::max<std::size_t>(n, 1));
  w.step = std::max(std::min(w.span / kFrames, 3.0), 0.04);
  return w;
}

double picture_score(std::string_view rgb, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = rgb.size() / 3;
  if (n == 0 || n != std::uint64_t{width} * height) return 0;
  std::vector<double> luma(n);
  double sum = 0, colour = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<unsigned char>(rgb[3 * i]), g = static_cast<unsigned char>(rgb[3 * i + 1]),
               b = static_cast<unsigned char>(rgb[3 * i + 2]);
    luma[i] = 0.299 * r + 0.587 * g + 0.114 * b;
    sum += luma[i];
    colour += std::max({r, g, b}) - std::min({r, g, b});
  }
  const double count = static_cast<double>(n);
  const double mean = sum / count;
  double square = 0;
  for (double l : luma) square += (l - mean) * (l - mean);
  const double spread = std::sqrt(square / count);
  if (mean < 35 || mean > 225 || spread < 18) return 0;
  double detail = 0;
  for (std::size_t y = 0; y + 1 < height; ++y)
    for (std::size_t x = 0; x + 1 < width; ++x) {
      const double l = luma[y * width + x];
      detail += std::abs(l - luma[y * width + x + 1]) + std::abs(l - luma[(y + 1) * width + x]);
    }
  detail *= 2;
  return 0.5 * spread + detail / count + 0.3 * colour / count;
}

std::vector<Moment> moments(const fs::path& video, std::size_t n) {
  const auto facts = ffmpeg::probe_shared(video);
  ffmpeg::find_tool("ffmpeg");
  const Windows w = windows(facts.duration_s, n);
  std::vector<std::optional<Moment>> found(n);
  try {
    // Joined on every way out, a failure to start one of them included.
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([&video, &w, &found, i] {
        try {
          found[i] = best_of_window(video, w, i);
        } catch (...) {
          // A window that failed is left out; the others still count.
        }
      });
  } catch (const std::system_error& e) {
    throw Error::message(e.what());
  }
  std::vector<Moment> list;
  for (const auto& m : found)
    if (m) list.push_back(*m);
  if (list.empty()) throw Error::message("No clear picture was found in this film.");
  return list;
}

}  // namespace varnelle::combine
