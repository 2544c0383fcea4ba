// Guessing speakers' sex from pitch: the tracker over one fully voiced 6 s
// cut (target: median under 15 ms), and `detect` on a 20-minute film of 8
// speakers × 6 lines beside the same 48 ffmpeg cuts alone (target: within
// 1.25× of the cuts).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/media/helpers.hpp"
#include "core/voice/sex.hpp"
#include "made.hpp"
#include "platform/process.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;

// A voice-like sound: a 140 Hz fundamental with falling harmonics.
std::vector<std::int16_t> voiced(std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The sample rate is 16 kHz, so t is in seconds: the 96,000 samples the benchmark asks for run
    // from 0 to just under 6 s.
    double t = static_cast<double>(i) / 16000, v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * 140 * h * t) / h;
    // The five sines add up to at most 1 + 1/2 + 1/3 + 1/4 + 1/5, about 2.28, so a sample stays
    // below 16,000 in size and the cast to 16 bits cannot overflow.
    out[i] = static_cast<std::int16_t>(7000 * v);
  }
  return out;
}

void BM_PitchesOfASixSecondCut(benchmark::State& state) {
  const auto samples = voiced(96000);
  for (auto _ : state) benchmark::DoNotOptimize(voice::sex::pitches(samples));
}
// The nine repetitions are reported only as aggregates, among them the median that the target is
// set on.
BENCHMARK(BM_PitchesOfASixSecondCut)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// dir must stay declared before media and srt, whose initialisers read it. The process id in its
// name keeps two runs at the same time apart.
struct Film {
  fs::path dir = fs::temp_directory_path() / fmt::format("varnelle-sex-bench-{}", ::getpid());
  fs::path media = dir / "film.wav";
  fs::path srt = dir / "film.km.srt";

  Film() {
    fs::create_directories(dir);
    // Twenty minutes whose pitch glides between 110 and 230 Hz.
    process::run({ffmpeg::find_tool("ffmpeg"),
                  {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "aevalsrc=0.4*sin(2*PI*(170*t+60*sin(t/30)*30/(2*PI))):s=16000:d=1200", "-ac", "1",
                   media.string()},
                  {},
                  {}});
    std::string text;
    int n = 0;
    // n runs on across the speakers, so each has six cues in a row: speaker 2 starts at n = 6, 150
    // s into the film.
    for (int speaker = 1; speaker <= 8; ++speaker)
      for (int line = 0; line < 6; ++line, ++n) {
        // The 48 cues, 25 s apart, span the 1,200 s of audio: the last, n = 47, runs from 00:19:35
        // to 00:19:41. Starts and ends fall on whole seconds, which is why the format can write
        // ,000 itself.
        const int start = n * 25000;
        const int end = start + 6000;
        text += fmt::format("{}\n00:{:02}:{:02},000 --> 00:{:02}:{:02},000\n[S{}] line\n\n", n + 1, start / 60000,
                            start / 1000 % 60, end / 60000, end / 1000 % 60, speaker);
      }
    std::ofstream(srt) << text;
  }
  ~Film() { fs::remove_all(dir); }
};

using TwentyMinutes = bench::Made<Film>;

BENCHMARK_DEFINE_F(TwentyMinutes, BM_DetectOnATwentyMinuteFilm)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(voice::sex::detect(made->srt, made->media));
}
BENCHMARK_REGISTER_F(TwentyMinutes, BM_DetectOnATwentyMinuteFilm)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Reads the subtitles anew in each iteration, as a baseline that listens to one line after another
// and discards what it hears without judging a sex from it.
BENCHMARK_DEFINE_F(TwentyMinutes, BM_TheSameCutsAlone)(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& [label, lines] : voice::sex::lines(made->srt))
      for (const auto& line : lines) benchmark::DoNotOptimize(voice::sex::listen(made->media, line));
}
BENCHMARK_REGISTER_F(TwentyMinutes, BM_TheSameCutsAlone)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
