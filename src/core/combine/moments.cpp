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
constexpr std::size_t kWindowBytes = kFrames * kFrameBytes;
// Windows one ffmpeg run takes: starting ffmpeg costs as much as decoding a
// window, so 12 windows run as 3 runs side by side, not 12.
constexpr std::size_t kWindowsPerRun = 4;

// The frames of windows [from, to), kFrames each, one window after another.
// Each window is an input of its own, the film seeked to the window; a
// window short of frames (near the end) is filled up with black ones, which
// score 0. Whatever ffmpeg wrote counts, however it ended; one that would
// not start wrote nothing.
std::string grab_windows(const fs::path& video, const Windows& w, std::size_t from, std::size_t to) {
  std::vector<std::string> args{"-nostdin", "-v", "error"};
  std::string graph, joined;
  for (std::size_t i = from; i < to; ++i) {
    args.insert(args.end(), {"-threads", "1", "-ss", fmt::format("{:.3f}", w.first(i)), "-i", video.string()});
    graph += fmt::format("[{0}:v:0]fps=1/{1:.3f},scale={2}:{3},setsar=1,tpad=stop={4},trim=end_frame={4}[w{0}];",
                         i - from, w.step, kWidth, kHeight, kFrames);
    joined += fmt::format("[w{}]", i - from);
  }
  graph += fmt::format("{}concat=n={}", joined, to - from);
  // "-fps_mode passthrough": the frames as the graph makes them, none doubled to fill a constant rate.
  args.insert(args.end(), {"-filter_complex_threads", "1", "-filter_complex", graph, "-fps_mode", "passthrough", "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "-"});
  try {
    return ffmpeg::run({.args = std::move(args), .raw_out = true, .check_status = false}).out;
  } catch (const Error&) {
    return {};
  }
}

// The best of a window's frames (as many as `frames` holds), or none.
std::optional<Moment> best_of_window(std::string_view frames, const Windows& w, std::size_t i) {
  const double t0 = w.first(i);
  std::optional<Moment> best;
  for (std::size_t g = 0; g < frames.size() / kFrameBytes; ++g) {
    const double score = picture_score(frames.substr(g * kFrameBytes, kFrameBytes), kWidth, kHeight);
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
    for (std::size_t from = 0; from < n; from += kWindowsPerRun)
      threads.emplace_back([&video, &w, &found, from, to = std::min(from + kWindowsPerRun, n)] {
        try {
          const std::string frames = grab_windows(video, w, from, to);
          for (std::size_t i = from; i < to; ++i) {
            const std::size_t at = std::min((i - from) * kWindowBytes, frames.size());
            found[i] = best_of_window(std::string_view(frames).substr(at, kWindowBytes), w, i);
          }
        } catch (...) {
          // A run that failed leaves its windows out; the others still count.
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
