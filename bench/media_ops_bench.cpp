// The Combine screen's media operations on a 2-hour film (640 x 360, a key
// frame every 2 s, a tone for its sound), made once, before the first
// benchmark's timing starts, and kept beside this program:
// - a cover frame at 320 x 180 and 1280 x 720 from moments across the film,
//   beside the same ffprobe and ffmpeg runs alone (target: within 1.2 times);
// - 12 cover frames at once, as the screen asks them (target: under 1 s),
//   beside 12 ffmpeg runs that do nothing, the floor under them;
// - the best moments (target: under 1 s);
// - a level strip computed afresh, beside ffmpeg's decode of the same sound
//   alone (target: within 1.1 times), with the memory it takes above where it
//   started (target: under 20 MB); and a cached strip (target: under 20 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/combine/frames.hpp"
#include "core/combine/levels.hpp"
#include "core/combine/moments.hpp"
#include "core/media/ffmpeg.hpp"
#include "made.hpp"

namespace {
namespace fs = std::filesystem;
using namespace varnelle;

constexpr int kSeconds = 2 * 60 * 60;

fs::path here() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The film beside this program: made when it is not there yet.
fs::path make_film() {
  const fs::path p = here() / "media-ops-film.mp4";
  if (fs::exists(p)) return p;
  std::fprintf(stderr, "Making a 2-hour film once (%s)...\n", p.c_str());
  const fs::path part = here() / "media-ops-film.part.mp4";
  const std::string length = std::to_string(kSeconds);
  const process::Output made = process::run(
      {ffmpeg::find_tool("ffmpeg"),
       {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=10:duration=" + length,
        "-f", "lavfi", "-i", "sine=frequency=220:beep_factor=2:sample_rate=22050:duration=" + length, "-c:v",
        "libx264", "-preset", "ultrafast", "-g", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k",
        "-shortest", part.string()},
       {},
       {}});
  if (!made.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
    std::exit(1);
  }
  fs::rename(part, p);
  return p;
}

// The film of every benchmark here but the bare ffmpeg starts.
struct TwoHours {
  fs::path path = make_film();
};
using Film = bench::Made<TwoHours>;

// Moments spread across the film, about 17 minutes apart, one after another.
std::uint64_t next_moment() {
  static std::atomic<std::uint64_t> i = 0;
  return (i++ % 7 + 1) * 1'000'000 + 1'500;
}

BENCHMARK_DEFINE_F(Film, BM_CoverFrame)(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(combine::frame(made->path, next_moment(), width, height, false, 0.5));
}
// One run a repetition, so the median of 14 stands beside the plain runs' median.
BENCHMARK_REGISTER_F(Film, BM_CoverFrame)
    ->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(14)->ReportAggregatesOnly(true)->UseRealTime();

// What a cover frame costs at least: the probe and the one ffmpeg run, alone.
BENCHMARK_DEFINE_F(Film, BM_PlainProbeAndFfmpeg)(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  const fs::path ffprobe = ffmpeg::find_tool("ffprobe"), ffmpeg = ffmpeg::find_tool("ffmpeg");
  const std::string graph = combine::frame_graphs(std::nullopt, width, height, false).front();
  const std::string film = made->path.string();
  for (auto _ : state) {
    benchmark::DoNotOptimize(process::run(
        {ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", film}, {}, {}}));
    benchmark::DoNotOptimize(process::run({ffmpeg,
                                           {"-nostdin", "-v", "error", "-ss", combine::seconds_text(next_moment()), "-i",
                                            film, "-filter_complex", graph, "-frames:v", "1", "-q:v", "2",
                                            "-c:v", "mjpeg", "-f", "image2pipe", "-"},
                                           {},
                                           {},
                                           true}));
  }
}
BENCHMARK_REGISTER_F(Film, BM_PlainProbeAndFfmpeg)
    ->Args({320, 180})->Args({1280, 720})->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(14)->ReportAggregatesOnly(true)->UseRealTime();

BENCHMARK_DEFINE_F(Film, BM_TwelveCoversAtOnce)(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::jthread> covers;
    for (int i = 0; i < 12; ++i)
      covers.emplace_back([this, i] {
        benchmark::DoNotOptimize(combine::frame(made->path, static_cast<std::uint64_t>(i) * 590'000 + 30'000, 320, 180,
                                                false, 0.5));
      });
  }
}
BENCHMARK_REGISTER_F(Film, BM_TwelveCoversAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The floor under 12 covers at once: 12 ffmpeg runs that only start, make one
// tiny frame and end.
void BM_TwelveFfmpegStartsAtOnce(benchmark::State& state) {
  const fs::path ffmpeg = ffmpeg::find_tool("ffmpeg");
  for (auto _ : state) {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 12; ++i)
      runs.emplace_back([&] {
        benchmark::DoNotOptimize(process::run(
            {ffmpeg,
             {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=size=16x16", "-frames:v", "1", "-f", "null", "-"},
             {},
             {}}));
      });
  }
}
BENCHMARK(BM_TwelveFfmpegStartsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_DEFINE_F(Film, BM_BestMoments)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(combine::moments(made->path, 12));
}
BENCHMARK_REGISTER_F(Film, BM_BestMoments)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The resident memory of this process, in bytes.
std::size_t resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

BENCHMARK_DEFINE_F(Film, BM_LevelsAfresh)(benchmark::State& state) {
  double peak_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(combine::levels_cache(made->path));
    const std::size_t start = resident();
    std::atomic<bool> done = false;
    std::atomic<std::size_t> peak = start;
    std::jthread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), resident());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(combine::levels(made->path));
    state.PauseTiming();
    done = true;
    sampler.join();
    peak_mb = std::max(peak_mb, static_cast<double>(peak - start) / 1e6);
    state.ResumeTiming();
  }
  state.counters["peak_MB_above_start"] = peak_mb;
}
BENCHMARK_REGISTER_F(Film, BM_LevelsAfresh)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// ffmpeg's decode of the same sound into the same samples, thrown away.
BENCHMARK_DEFINE_F(Film, BM_PlainDecode)(benchmark::State& state) {
  const fs::path ffmpeg = ffmpeg::find_tool("ffmpeg");
  const std::string film = made->path.string();
  for (auto _ : state)
    benchmark::DoNotOptimize(process::run({ffmpeg,
                                           {"-nostdin", "-v", "error", "-i", film, "-map", "0:a:0", "-ac",
                                            "1", "-ar", "8000", "-f", "s16le", "-y", "/dev/null"},
                                           {},
                                           {}}));
}
BENCHMARK_REGISTER_F(Film, BM_PlainDecode)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

BENCHMARK_DEFINE_F(Film, BM_LevelsCached)(benchmark::State& state) {
  combine::levels(made->path);
  for (auto _ : state) benchmark::DoNotOptimize(combine::levels(made->path));
}
BENCHMARK_REGISTER_F(Film, BM_LevelsCached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
