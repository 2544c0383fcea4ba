// The Voice screen's view of a 2,000-cue film whose clip cache holds every
// clip (the page asks for it again 900 ms after each voiced cue): target
// under 100 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "core/speech/track.hpp"
#include "core/voice/cache.hpp"
#include "core/voice/view.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;

struct Film {
  fs::path dir;
  fs::path srt;
  voice::Draft draft;
  voice::VoiceChoice engine = voice::VoiceChoice::fixture();

  // Fills the cache by running the same steps a voice job needs: read the cues, complete the cast,
  // plan the lines. The files are named by the planned keys, so a change to the cues, cast or
  // engine here can leave the view looking for other names.
  explicit Film(int cues) {
    dir = fs::temp_directory_path() / fmt::format("varnelle-voice-bench-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    srt = dir / "film.km.srt";
    std::string text;
    for (int i = 0; i < cues; ++i) {
      const int start = i * 3000;
      text += fmt::format("{}\n00:{:02}:{:02},{:03} --> 00:{:02}:{:02},{:03}\n[S{}] \u1780\u17D2\u1798\u17C2\u179A "
                          "line {} of the film\n\n",
                          i + 1, start / 60000 % 60, start / 1000 % 60, start % 1000, (start + 2000) / 60000 % 60,
                          (start + 2000) / 1000 % 60, (start + 2000) % 1000, i % 4 + 1, i);
    }
    std::ofstream(srt) << text;
    // Every clip cached, a third of them sped up, as a voiced film has them.
    const auto cues_read = voice::read_cues(srt);
    // The cast is completed on a copy. draft keeps its defaults, and that is what the benchmark
    // opens the film with.
    voice::Draft completed = draft;
    voice::complete(completed.cast, voice::labels_of(cues_read), {}, engine);
    const voice::Cache cache = voice::Cache::for_srt(srt);
    // The folder has to exist before the loop, since an ofstream does not create one.
    fs::create_directories(cache.dir);
    int n = 0;
    for (const voice::Line& line : voice::plan(cues_read, completed, engine, 0)) {
      const std::uint64_t ms = n++ % 3 == 0 ? 2200 : 1800;
      json::Ordered j;
      to_json(j, voice::Meta{ms, std::vector<std::uint8_t>(40, 57)});
      std::ofstream(cache.path(line.key, "json")) << json::compact(j);
      // Only the 2,200 ms clips get this second file, named by the speed that line.fit works out
      // for them. Its content is a single placeholder byte, not audio.
      if (ms > 2000) std::ofstream(cache.sped(line.key, line.fit(ms).speed)) << "x";
    }
    voice::write_snapshot(track::out_path(srt), cues_read);
  }
  ~Film() { fs::remove_all(dir); }
};

// The film and its cache are built once, before the timing starts, so only the opening is
// measured.
void BM_OpenVoicedFilm(benchmark::State& state) {
  Film film(2000);
  for (auto _ : state) {
    voice::View view = voice::open(film.srt, film.draft, film.engine, 6'000'000);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_OpenVoicedFilm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
