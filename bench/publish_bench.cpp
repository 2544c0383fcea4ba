// Uploading a 1 GiB episode to a publishing site, by each of its two ways,
// beside curl -T of the same file to the same fake site (which discards the
// bytes as they arrive), and how much the studio's memory grows meanwhile.
// Targets: within 1.2 times curl's time; a peak growth under 32 MB.
// The file is made in a temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/publish/client.hpp"
#include "fakes/site.hpp"
#include "made.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using varnelle::publish::Client;
using varnelle::testing::FakeSite;

constexpr std::uint64_t kSize = 1ULL << 30;

struct Episode {
  fs::path dir;
  fs::path file;
  Episode() {
    std::string pattern = (fs::temp_directory_path() / "varnelle-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = dir / "episode.mp4";
    std::ofstream out(file, std::ios::binary);
    std::string block(8 << 20, '\0');
    for (std::uint64_t written = 0; written < kSize; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>((written + i) >> 13);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ~Episode() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A new modification time, so the site takes the next run as a new upload.
  void touch(int run) const {
    const timeval times[2] = {{1700000000 + run, 0}, {1700000000 + run, 0}};
    ::utimes(file.c_str(), times);
  }
};

using Upload = varnelle::bench::Made<Episode>;

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// Peak resident memory above what was resident before `run`, in MB.
template <class F>
double peak_growth_mb(F&& run) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = status_kb("VmRSS:");
  run();
  return static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
}

std::map<std::string, double> g_seconds;  // mean seconds per upload, by benchmark

void finish(benchmark::State& state, const char* name, double seconds, double growth_mb) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_growth_MB"] = growth_mb;
  g_seconds[name] = seconds / static_cast<double>(state.iterations());
}

template <class F>
void measure(benchmark::State& state, const Episode& episode, const char* name, F&& upload) {
  double seconds = 0, growth = 0;
  int run = 0;
  for (auto _ : state) {
    episode.touch(++run);
    const auto start = std::chrono::steady_clock::now();
    growth = std::max(growth, peak_growth_mb(upload));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
  }
  finish(state, name, seconds, growth);
}

BENCHMARK_DEFINE_F(Upload, BM_UploadInChunks)(benchmark::State& state) {
  FakeSite site(true);
  const Client client = Client::login(site.url(), site.email, site.password);
  measure(state, *made, "chunks", [&] { client.upload("video", made->file, [](float) {}); });
}
BENCHMARK_REGISTER_F(Upload, BM_UploadInChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_DEFINE_F(Upload, BM_UploadToStorage)(benchmark::State& state) {
  FakeSite site(true);
  site.use_storage(varnelle::json::Value(kSize));  // one part of 1 GiB
  const Client client = Client::login(site.url(), site.email, site.password);
  measure(state, *made, "storage", [&] { client.upload("video", made->file, [](float) {}); });
}
BENCHMARK_REGISTER_F(Upload, BM_UploadToStorage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_DEFINE_F(Upload, BM_CurlPut)(benchmark::State& state) {
  FakeSite site(true);
  site.use_storage();
  const Client client = Client::login(site.url(), site.email, site.password);
  client.post_json("/api/upload/r2", {{"action", "create"}, {"head", varnelle::json::Value::array()}, {"total", kSize}});
  const varnelle::process::Command curl{"/usr/bin/curl", {"-sS", "-o", "/dev/null", "-T", made->file.string(),
                                                 site.url() + "/storage/up-1/1"}, {}, {}};
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto out = varnelle::process::run(curl);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out.success()) state.SkipWithError(("curl failed: " + out.err).c_str());
    state.SetIterationTime(took);
    seconds += took;
  }
  finish(state, "curl", seconds, 0);
}
BENCHMARK_REGISTER_F(Upload, BM_CurlPut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_seconds.count("curl") && g_seconds["curl"] > 0)
    for (const char* way : {"chunks", "storage"})
      if (g_seconds.count(way))
        std::printf("%s: %.2f s per GiB, %.2f times curl -T (%.2f s)\n", way, g_seconds[way],
                    g_seconds[way] / g_seconds["curl"], g_seconds["curl"]);
  return 0;
}
