#include "core/combine/frames.hpp"

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/media/ffmpeg.hpp"

namespace varnelle::combine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPicture = "There is no picture at that moment. Pick a moment before the end of the film.";
constexpr std::string_view kInput = "[0:v:0]";  // where every cover's graph begins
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

// Covers asked for at once share ffmpeg runs, four to a run: starting
// ffmpeg costs more than grabbing a frame, and the screen asks for 12 at a
// time. The first ask for a video waits kGather for the others; in a run,
// each ask is an input seeked to its moment, with its own graph and output
// file. An ask its run made no picture for (a moment past the end, a graph
// that fails) is answered with none, and its caller grabs alone.
class Gathering {
 public:
  std::optional<std::string> grab(const fs::path& video, std::uint64_t at_ms, const std::string& graph) {
    // The ask, promise included, belongs to the runs from here on: this caller keeps only the answer's future.
    std::promise<std::optional<std::string>> answer;
    std::future<std::optional<std::string>> jpeg = answer.get_future();
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      std::vector<Ask>& asks = open_[video];
      first = asks.empty();
      asks.push_back({at_ms, graph, std::move(answer)});
    }
    if (first) run_all(video);
    return jpeg.get();
  }

 private:
  static constexpr auto kGather = std::chrono::milliseconds(20);
  static constexpr std::size_t kPerRun = 4;
  struct Ask {
    std::uint64_t at_ms;
    std::string graph;
    std::promise<std::optional<std::string>> jpeg;
  };

  void run_all(const fs::path& video) {
    std::this_thread::sleep_for(kGather);
    std::vector<Ask> asks;
    {
      std::lock_guard lock(mutex_);
      asks = std::move(open_[video]);
      open_.erase(video);
    }
    std::vector<std::optional<std::string>> jpegs(asks.size());
    if (asks.size() > 1) {
      try {
        std::vector<std::jthread> runs;  // joined before the answers go out
        for (std::size_t from = 0; from < asks.size(); from += kPerRun)
          runs.emplace_back([&video, &asks, &jpegs, from, n = std::min(kPerRun, asks.size() - from)] {
            run(video, std::span(asks).subspan(from, n), std::span(jpegs).subspan(from, n));
          });
      } catch (const std::system_error&) {
        // The asks of a run that could not start grab alone.
      }
    }
    for (std::size_t i = 0; i < asks.size(); ++i) asks[i].jpeg.set_value(std::move(jpegs[i]));
  }

  // One run for `asks`; the pictures it made go into `jpegs`.
  static void run(const fs::path& video, std::span<const Ask> asks,
                  std::span<std::optional<std::string>> jpegs) noexcept try {
    std::string dir = (fs::temp_directory_path() / "varnelle-covers-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;
    struct Removed {
      const std::string& dir;
      ~Removed() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } removed{dir};
    const auto output = [&](std::size_t i) { return (fs::path(dir) / fmt::format("{}.jpg", i)).string(); };
    std::vector<std::string> args{"-nostdin", "-v", "error", "-filter_complex_threads", "1"};
    for (const Ask& ask : asks)
      args.insert(args.end(), {"-threads", "1", "-ss", seconds_text(ask.at_ms), "-i", video.string()});
    for (std::size_t i = 0; i < asks.size(); ++i) {
      // Each graph reads its own input here, and names its output.
      const std::string graph = fmt::format("[{}:v:0]{}[o{}]", i, asks[i].graph.substr(kInput.size()), i);
      args.insert(args.end(), {"-filter_complex", graph, "-map", fmt::format("[o{}]", i), "-frames:v", "1", "-q:v", "2",
                               "-c:v", "mjpeg", "-f", "image2", output(i)});
    }
    // A failed run's asks grab alone, where the next graph may make a picture.
    const ffmpeg::Run covers{.args = std::move(args), .check_status = false};
    if (!ffmpeg::ended_well(covers, ffmpeg::run(covers))) return;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      try {
        if (std::string jpeg = read_bytes(output(i)); !jpeg.empty()) jpegs[i] = std::move(jpeg);
      } catch (const Error&) {
        // No picture for this ask: it grabs alone.
      }
    }
  } catch (...) {
    // ffmpeg would not start, or no temporary folder: these asks grab alone.
  }

  std::mutex mutex_;
  std::map<fs::path, std::vector<Ask>> open_;  // per video, the asks waiting for its runs
};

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
        "{}split[a][b];[a]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},gblur=sigma=36,"
        "eq=brightness=-0.14:saturation=1.15[bg];[b]scale={}:{}:flags=lanczos{}[fg];[bg][fg]overlay={}:0",
        kInput, width, height, width, height, fg->width, height, e, fg->x);
  };
  const auto filled = [&](std::string_view e) {
    return fmt::format("{}scale={}:{}:force_original_aspect_ratio=increase:flags=lanczos,crop={}:{}{}", kInput, width,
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
  static Gathering gathering;
  const auto facts = ffmpeg::probe_shared(video);
  std::vector<std::string> graphs = frame_graphs(foreground(facts, width, height, place), width, height, enhance);
  if (auto jpeg = gathering.grab(video, at_ms, graphs.front())) return std::move(*jpeg);
  std::string last_err;
  for (std::string& graph : graphs) {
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
