// Laying a 2-hour film's voice track from 2,000 cached two-second clips
// (speaker tracks and clip files off), beside sox writing the same track
// from the same clips with the silences between them. Target: no slower
// than sox. The clips and silences are made before the timing starts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "core/jobs/run.hpp"
#include "core/media/helpers.hpp"
#include "core/media/wav.hpp"
#include "core/voice/cache.hpp"
#include "core/voice/job.hpp"
#include "core/voice/parts.hpp"
#include "platform/process.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;

constexpr int kCues = 2000;
constexpr std::uint64_t kFilmMs = 7'200'000;
constexpr std::uint64_t kStepMs = 3600;  // a cue every 3.6 s
constexpr std::uint64_t kClipMs = 2000;

std::string timestamp(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

struct Film {
  fs::path dir;
  fs::path srt;
  jobs::Job job;
  std::vector<std::string> sox_args;

  Film() {
    dir = fs::temp_directory_path() / fmt::format("varnelle-track-bench-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    srt = dir / "film.km.srt";
    std::string text;
    for (int i = 0; i < kCues; ++i) {
      const std::uint64_t start = i * kStepMs;
      text += fmt::format("{}\n{} --> {}\nline {} of the film\n\n", i + 1, timestamp(start),
                          timestamp(start + kClipMs + 500), i);
    }
    std::ofstream(srt) << text;
    voice::Draft draft;
    draft.per_speaker = false;
    job = voice::job(srt, voice::settings(srt, draft, voice::VoiceChoice::fixture(), kFilmMs));

    // One tone shared by every clip file: the cost is in the files, not the samples.
    wav::Samples tone(kClipMs * 48);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 200 * static_cast<double>(i) / 48000));
    const voice::Parts parts(job);
    const voice::Cache cache = voice::Cache::for_srt(srt);
    for (const voice::Line& line : parts.lines()) {
      wav::write(cache.path(line.key, "wav"), tone);
      std::ofstream(cache.path(line.key, "json")) << json::compact(json::Ordered(voice::Meta{kClipMs, {}}));
    }

    // sox's track: each clip at its cue's start, silence between, to the film's end.
    const fs::path gap = dir / "gap.wav";
    const fs::path tail = dir / "tail.wav";
    wav::write(gap, wav::Samples((kStepMs - kClipMs) * 48));
    wav::write(tail, wav::Samples((kFilmMs - (kCues - 1) * kStepMs - kClipMs) * 48));
    for (int i = 0; i < kCues; ++i) {
      if (i > 0) sox_args.push_back(gap.string());
      sox_args.push_back(cache.path(parts.lines()[i].key, "wav").string());
    }
    sox_args.push_back(tail.string());
    sox_args.push_back((dir / "sox.wav").string());
  }
  ~Film() { fs::remove_all(dir); }
};

Film& film() {
  static Film shared;
  return shared;
}

void BM_AssembleTrack(benchmark::State& state) {
  Film& f = film();
  voice::Parts parts(f.job);
  const jobs::Report report = [](const jobs::Job&) {};
  for (auto _ : state) {
    jobs::Job job = f.job;
    jobs::Ctx ctx{job, jobs::PauseSignal(std::stop_source().get_token()), report};
    parts.assemble(ctx);
  }
  if (fs::file_size(f.dir / "film.km.wav") != 44 + kFilmMs * 96) state.SkipWithError("the track has the wrong length");
}
BENCHMARK(BM_AssembleTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoxTrack(benchmark::State& state) {
  Film& f = film();
  const process::Command sox{ffmpeg::find_tool("sox"), f.sox_args, {}, {}};
  for (auto _ : state) {
    if (!process::run(sox).success()) state.SkipWithError("sox failed");
  }
  if (fs::file_size(f.dir / "sox.wav") != 44 + kFilmMs * 96) state.SkipWithError("sox's track has the wrong length");
}
BENCHMARK(BM_SoxTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
