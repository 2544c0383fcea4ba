// A long voice job — 150 cues voiced by the test-tone engine (real ffmpeg,
// no network), a third of them sped up, then the track laid — run with every
// write flushed to the disk and the same job with the flushes turned off,
// alternately in one run, on the system's temporary folder. The counters give
// both times, their ratio and the flushes a cue costs; target: flushed ≤
// 1.02 × unflushed. The test-tone engine answers in milliseconds, so this is
// the flushes' largest share of a job: a cloud engine's answer takes far
// longer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/jobs/run.hpp"
#include "core/voice/job.hpp"
#include "core/voice/parts.hpp"
#include "support/disk_calls.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;

constexpr int kCues = 150;
constexpr std::uint64_t kStepMs = 3000;

std::string timestamp(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

struct Film {
  fs::path dir = fs::temp_directory_path() / fmt::format("varnelle-voice-job-bench-{}", ::getpid());
  fs::path srt = dir / "film.km.srt";

  Film() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string text;
    for (int i = 0; i < kCues; ++i) {
      const std::uint64_t start = i * kStepMs;
      // A tone lasts 75 ms per visible character: 17 make 1.3 s, 28 make
      // 2.1 s, so a third of the lines are sped up into their 2 s.
      const std::string line = fmt::format("line {:04} of the film{}", i, i % 3 == 0 ? ", longer line" : "");
      text += fmt::format("{}\n{} --> {}\n[S{}] {}\n\n", i + 1, timestamp(start), timestamp(start + 2000), i % 3 + 1,
                          line);
    }
    std::ofstream(srt) << text;
  }
  ~Film() { fs::remove_all(dir); }

  // One whole job from an empty clip cache, in seconds.
  double voice() {
    fs::remove_all(dir / ".work");
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path() != srt) fs::remove_all(entry.path());
    jobs::Job job = voice::job(srt, voice::settings(srt, voice::Draft{}, voice::VoiceChoice::fixture(),
                                                    kCues * kStepMs));
    const auto start = std::chrono::steady_clock::now();
    voice::Parts parts(job);
    std::stop_source source;
    jobs::drive(parts, job, jobs::PauseSignal(source.get_token()), [](const jobs::Job&) {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (job.state != jobs::JobState::Done) throw std::runtime_error(job.error.value_or("the job did not finish"));
    return took.count();
  }
};

void BM_VoiceJobFlushedAgainstNot(benchmark::State& state) {
  Film film;
  double flushed = 0;
  double unflushed = 0;
  for (auto _ : state) {
    testing::set_flushes(false);
    unflushed += film.voice();
    testing::set_flushes(true);
    flushed += film.voice();
  }
  // How many flushes a cue costs, from one more flushed job, untimed.
  std::size_t flushes = 0;
  {
    testing::DiskCalls disk;
    film.voice();
    for (const testing::DiskCall& call : disk.calls()) flushes += call.kind != testing::DiskCall::Kind::Rename;
  }
  state.counters["flushes_per_cue"] = static_cast<double>(flushes) / kCues;
  const auto runs = static_cast<double>(state.iterations());
  state.counters["flushed_s"] = flushed / runs;
  state.counters["unflushed_s"] = unflushed / runs;
  state.counters["ratio"] = flushed / unflushed;
}
BENCHMARK(BM_VoiceJobFlushedAgainstNot)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
