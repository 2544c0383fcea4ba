// How fast records are read: a job file's worth of JSON, parsed and decoded.
#include <benchmark/benchmark.h>
#include <string>

#include "base/json.hpp"

namespace {

// Builds a record with 200 log entries, "at" running from 1700000000 to 1700000199, indented so
// that the parser meets whitespace too.
std::string job_like_text() {
  varnelle::json::Ordered log = varnelle::json::Ordered::array();
  for (int i = 0; i < 200; ++i) log.push_back({{"at", 1700000000 + i}, {"text", "Part 1 of 3 finished"}});
  varnelle::json::Ordered job{{"id", "transcribe-0123456789ab"}, {"settings", {{"engine", "scribe"}}}, {"log", log}};
  return varnelle::json::pretty(job);
}

// The text is made once, outside the timed loop. Bytes processed are iterations times text size,
// which gives a rate in bytes per second.
void BM_ParseJobFile(benchmark::State& state) {
  const std::string text = job_like_text();
  for (auto _ : state) {
    varnelle::json::Document doc(text);
    benchmark::DoNotOptimize(doc.value().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJobFile);

}  // namespace

BENCHMARK_MAIN();
