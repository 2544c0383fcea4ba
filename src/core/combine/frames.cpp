#include "core/combine/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPicture = "There is no picture at that moment. Pick a moment before the end of the film.";
constexpr std::string_view kEnhance = ",eq=contrast=1.12:saturation=1.3:brightness=0.02,unsharp=5:5:0.9";

// One JPEG on standard output; the caller judges how ffmpeg ended. The
// decoder, like the caller's filters, runs on one thread: a picture is one
// frame, and 12 covers asked for at once must not each start a pool per core.
process::Output grab(const fs::path& video, std::uint64_t at_ms, std::vector<std::string> picture) {
  std::vector<std::string> args{"-nostdin", "-v", "error", "-threads", "1", "-ss", seconds_text(at_ms),
                                "-i", video.string()};
  args.insert(args.end(), std::make_move_iterator(picture.begin()), std::make_move_iterator(picture.end()));
  for (const char* a : {"-c:v", "mjpeg", "-f", "image2pipe", "-"}) args.emplace_back(a);
  return ffmpeg::run({.args = std::move(args), .raw_out = true, .check_status = false});
}

}  // namespace

std::string seconds_text(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

std::optional<Foreground> foreground(const ffmpeg::MediaFacts& facts, std::uint32_t width, std::uint32_t height,
                                     double place) {
  if (!facts.width || !facts.height) return std::nullopt;
  const double w = *facts.width, h = *facts.height;
  if (!(w / h < 0.7 * width / height)) return std::nullopt;
  Foreground fg;
  fg.width = 2 * static_cast<std::uint32_t>(std::round(height * w / h * 0.5));
  const double p = std::isnan(place) ? 0.0 : std::clamp(place, 0.0, 1.0);
  fg.x = static_cast<std::uint32_t>(std::round(p * (fg.width > width ? 0 : width - fg.width)));
  return fg;
}

std::vector<std::string> frame_graphs(const std::optional<Foreground>& fg, std::uint32_t width, std::uint32_t height,
                                      bool enhance) {
  const auto over_fill = [&](std::string_view e) {
    return fmt::format(
        "[0:v:0]split[a][b];[a]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},gblur=sigma=36,"
        "eq=brightness=-0.14:saturation=1.15[bg];[b]scale={}:{}:flags=lanczos{}[fg];[bg][fg]overlay={}:0",
        width, height, width, height, fg->width, height, e, fg->x);
  };
  const auto filled = [&](std::string_view e) {
    return fmt::format("[0:v:0]scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos,crop={}:{}{}", width,
                       height, width, height, e);
  };
  std::vector<std::string> graphs;
  if (fg && enhance) graphs.push_back(over_fill(kEnhance));
  if (fg) graphs.push_back(over_fill(""));
  if (enhance) graphs.push_back(filled(kEnhance));
  graphs.push_back(filled(""));
  return graphs;
}

std::string frame(const fs::path& video, std::uint64_t at_ms, std::uint32_t width, std::uint32_t height, bool enhance,
                  double place) {
  const auto facts = ffmpeg::probe_shared(video);
  std::string last_err;
  for (std::string& graph : frame_graphs(foreground(facts, width, height, place), width, height, enhance)) {
    process::Output out =
        grab(video, at_ms,
             {"-filter_complex_threads", "1", "-filter_complex", std::move(graph), "-frames:v", "1", "-q:v", "2"});
    if (out.success()) {
      // A clean run without a picture is a moment past the end: no other graph would find one.
      if (out.out.empty()) throw Error::message(std::string(kNoPicture));
      return std::move(out.out);
    }
    last_err = utf8::trim_ascii(out.err);
  }
  throw Error::failed("ffmpeg", last_err);
}

std::string still(const fs::path& video, std::uint64_t at_ms, std::uint32_t size) {
  process::Output out = grab(video, at_ms,
                             {"-map", "0:v:0", "-frames:v", "1", "-filter_threads", "1", "-vf",
                              fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", size, size),
                              "-q:v", "3"});
  if (!out.success() || out.out.empty()) throw Error::message(std::string(kNoPicture));
  return std::move(out.out);
}

fs::path save_cover(const fs::path& dir, std::string_view name, std::string_view jpeg) {
  std::error_code ec;
  const bool plain_name = name.size() > 3 && name.ends_with(".jpg") && !name.starts_with('.') &&
                          name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  const bool is_jpeg = jpeg.size() >= 2 && jpeg[0] == '\xFF' && jpeg[1] == '\xD8';
  if (!fs::is_directory(dir, ec) || !plain_name || !is_jpeg) throw Error::message("That picture can not be saved here.");
  const fs::path target = dir / std::string(name);
  write_atomic(target, jpeg);
  return target;
}

}  // namespace varnelle::combine
