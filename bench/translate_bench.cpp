// The translation plan and requests on a 2,000-cue source:
// - read_srt plus plan, which every run of the job and every quote repeat:
//   target under 10 ms;
// - the request of one 50-cue batch with the scene's context and a 300-term
//   glossary: target under 2 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/translate/plan.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;

// Formats milliseconds as an SRT time, each unit taken modulo the next larger one: 5,997,881 gives
// 01:39:57,881, the start of the last of 2,000 cues.
std::string clock(int ms) {
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

struct Source {
  fs::path dir;
  fs::path srt;
  translate::Settings settings;

  // Writes the subtitles and fills the settings to match. A folder left by an earlier process with
  // the same id is cleared first.
  explicit Source(int cues) {
    dir = fs::temp_directory_path() / fmt::format("varnelle-translate-bench-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    srt = dir / "film.en.srt";
    std::string text;
    // Each start is shifted by 0 to 899 ms. The shift changes by +719 or -181 from one cue to the
    // next, so after a 2 s cue the pause is 1,719 or 819 ms: cue 1 ends at 2,000, cue 2 starts at
    // 3,719 and cue 3 at 6,538. Cues therefore never overlap.
    for (int i = 0; i < cues; ++i) {
      // Pauses of different widths, so the cuts have something to choose.
      const int start = i * 3000 + (i * 7919) % 900;
      text += fmt::format("{}\n{} --> {}\n[S{}] Line {} of the film, where the river meets the city\nand goes on.\n\n",
                          i + 1, clock(start), clock(start + 2000), i % 4 + 1, i + 1);
    }
    std::ofstream(srt) << text;
    settings.out = dir / "film.km.srt";
    settings.options = {"en", translator::Register::Spoken, true, true};
    // These 300 terms do not occur in the cue text. Of the two added below, "city" stands there as
    // written, and "River (water)" only as a lower-case "river" without its bracket.
    for (int t = 0; t < 300; ++t)
      settings.glossary.emplace(fmt::format("Term number {} (place)", t), "\u1780\u17D2\u179A\u17BB\u1784");
    settings.glossary.emplace("River (water)", "\u1791\u1793\u17D2\u179B\u17C1");
    settings.glossary.emplace("city", "\u1780\u17D2\u179A\u17BB\u1784");
    // The labels must match the S1 to S4 that the cue text cycles through.
    settings.speakers = {{"S1", "Dara"}, {"S2", "Sokha"}, {"S3", "Vanna"}, {"S4", "Rith"}};
  }
  ~Source() { fs::remove_all(dir); }
};

void BM_ReadAndPlan(benchmark::State& state) {
  const Source source(2000);
  std::size_t batches = 0;
  for (auto _ : state) {
    // Reading stays inside the timed loop because the target covers it together with the plan.
    const auto cues = translate::read_srt(source.srt);
    batches = translate::plan(cues, source.settings).size();
    benchmark::DoNotOptimize(batches);
  }
  state.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_ReadAndPlan)->Unit(benchmark::kMillisecond);

// Times the building of the request alone, as the file is read before the loop. lines and context
// hold pointers into cues, so cues must outlive them and must not be resized.
void BM_RequestOfOneBatch(benchmark::State& state) {
  const Source source(2000);
  const auto cues = translate::read_srt(source.srt);
  translate::CueRefs lines, context;
  // Indexes count from 0, so the batch is cues 1,001 to 1,050 and its context the three cues just
  // before them.
  for (std::size_t i = 1000; i < 1050; ++i) lines.push_back(&cues[i]);
  for (std::size_t i = 997; i < 1000; ++i) context.push_back(&cues[i]);
  const std::map<std::uint32_t, std::string> km;
  std::size_t terms = 0;
  for (auto _ : state) {
    const auto request = translate::request(source.settings, translator::Task::Translate, lines, context, km);
    // The size of the request's own glossary is reported, to show beside the time how many of the
    // 302 terms it holds.
    terms = request.glossary.size();
    benchmark::DoNotOptimize(terms);
  }
  state.counters["terms"] = static_cast<double>(terms);
}
BENCHMARK(BM_RequestOfOneBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
