// The library at scale: 500 films, each with a 1,500-cue subtitle file, a
// recorded translation and 5 job files. Times search_library for a common and
// a rare word, list_films and list_jobs through the real commands, and
// `grep -ri` over the same files for comparison.
// Targets: search for a rare word within 0.3 of grep's time; list_films <= 8 ms;
// list_jobs <= 10 ms. On a shared machine the wall times follow its load: the
// counter cpu_ms (processor time of every thread and child per call) does less.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <fstream>
#include <future>
#include <thread>

#include "base/file_cache.hpp"
#include "commands/dispatcher.hpp"
#include "core/chain/chains.hpp"
#include "core/jobs/job.hpp"
#include "core/jobs/running.hpp"
#include "core/library/manifest.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace varnelle;

constexpr int kFilms = 500;
constexpr int kCues = 1500;
constexpr int kJobsPerFilm = 5;

class BenchShell : public Shell {
 public:
  explicit BenchShell(fs::path config) : config_(std::move(config)) {}
  void emit(std::string_view, std::string) override {}
  std::optional<std::string> allow_media(const fs::path&) override { return std::nullopt; }
  fs::path config_dir() const override { return config_; }

 private:
  fs::path config_;
};

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string subtitles(int film) {
  static const char* kLines[] = {
      "We have to leave before the storm comes in.", "Did you see the lights over the harbour?",
      "I told you the road was closed.",           "The old man kept the keys in his coat.",
      "ខ្ញុំមិនដឹងថាគាត់ទៅណាទេ the night",             "Nobody answered the door that evening.",
  };
  std::string out;
  for (int n = 1; n <= kCues; ++n) {
    const int s = n * 2;
    char timing[64];
    std::snprintf(timing, sizeof timing, "%02d:%02d:%02d,000 --> %02d:%02d:%02d,500", s / 3600, s / 60 % 60, s % 60,
                  s / 3600, s / 60 % 60, s % 60);
    out += std::to_string(n) + "\n" + timing + "\n[S" + std::to_string(n % 3 + 1) + "] " + kLines[(n + film) % 6];
    // The rare word: once, in the last cue of the oldest film.
    if (film == 0 && n == kCues) out += " Zanzibar";
    out += "\n\n";
  }
  return out;
}

struct Fixture {
  fs::path root;
  fs::path library;
  std::unique_ptr<BenchShell> shell;
  jobs::Running running;
  chain::Chains chains;
  std::unique_ptr<App> app;
  commands::Dispatcher table;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "varnelle-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    library = root / "Library";
    for (int f = 0; f < kFilms; ++f) {
      const std::string title = "Film " + std::to_string(f);
      const fs::path dir = library / title;
      write(dir / "film.json", R"({"version":1,"title":")" + title + R"(","stem":"film","created_at":)" +
                                   std::to_string(1000 + f) + "}");
      write(dir / "film.mp4", std::string(4096, 'v'));
      write(dir / "film.en.srt", subtitles(f));
      write(dir / "film.km.srt", "1\n00:00:01,000 --> 00:00:02,000\nសួស្តី\n");
      auto film = manifest::Film::open(dir);
      film.record("film.mp4", Tool::Imported, nullptr, {});
      film.record("film.km.srt", Tool::Translate, json::Value{{"engine", "x"}}, {"film.en.srt"});
      for (int j = 0; j < kJobsPerFilm; ++j) {
        jobs::Job job;
        job.id = "translate-" + std::to_string(f) + "-" + std::to_string(j);
        job.tool = Tool::Translate;
        job.dir = dir;
        job.inputs = {dir / "film.en.srt"};
        job.settings = json::Value{{"engine", "x"}, {"model", "y"}};
        job.state = j == 0 ? jobs::JobState::Running : jobs::JobState::Done;
        job.parts_total = 4;
        job.parts_done = 4;
        job.created_at = 1000 + f;
        for (const char* line : {"Started", "Part 1 of 4 finished", "Part 2 of 4 finished", "Finished"})
          job.log(line);
        job.save();
      }
    }
    Settings s = Settings::defaults();
    s.library_dir = library;
    s.save(root / "config");
    shell = std::make_unique<BenchShell>(root / "config");
    app = std::make_unique<App>(App{*shell, running, chains});
    commands::register_all(table);
    // A library's files were written long before it is listed; the listings
    // keep nothing of a file changed more recently than this.
    std::this_thread::sleep_for(file_cache::settle_time());
  }
  ~Fixture() { fs::remove_all(root); }

  std::size_t call(const std::string& name, const json::Value& args) {
    std::promise<commands::Answer> promise;
    auto answer = promise.get_future();
    table.dispatch(*app, name, args, [&](commands::Answer a) { promise.set_value(std::move(a)); });
    auto a = answer.get();
    if (!a.ok) throw std::runtime_error(name + ": " + a.json);
    return a.json.size();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Processor time used so far by the process's threads and its finished children, in ms.
double cpu_ms() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

// Runs `call` once per iteration and counts its processor time.
template <class F>
void timed(benchmark::State& state, F&& call) {
  double used = 0;
  for (auto _ : state) {
    const double before = cpu_ms();
    benchmark::DoNotOptimize(call());
    used += cpu_ms() - before;
  }
  state.counters["cpu_ms"] = used / static_cast<double>(state.iterations());
}

void search(benchmark::State& state, const char* word) {
  auto& f = fixture();
  timed(state, [&] { return f.call("search_library", {{"query", word}}); });
}

void grep(benchmark::State& state, const char* word) {
  auto& f = fixture();
  process::Command cmd{"/usr/bin/grep", {"-ri", word, f.library.string()}, {}, {}};
  timed(state, [&] { return process::run(cmd).out.size(); });
}

void BM_SearchCommonWord(benchmark::State& s) { search(s, "the"); }
void BM_GrepCommonWord(benchmark::State& s) { grep(s, "the"); }
void BM_SearchRareWord(benchmark::State& s) { search(s, "zanzibar"); }
void BM_GrepRareWord(benchmark::State& s) { grep(s, "zanzibar"); }

void BM_ListFilms(benchmark::State& state) {
  auto& f = fixture();
  f.call("list_films", json::Value::object());  // the first listing fills the hash caches
  timed(state, [&] { return f.call("list_films", json::Value::object()); });
}

void BM_ListJobs(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [&] { return f.call("list_jobs", json::Value::object()); });
}

BENCHMARK(BM_SearchCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFilms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
