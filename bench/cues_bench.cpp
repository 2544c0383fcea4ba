// The cue builder on a two-hour reply (about 20,000 words): target under 20 ms.
#include <benchmark/benchmark.h>

#include "../tests/fakes/scribe_replies.hpp"
#include "core/engines/speech/scribe.hpp"
#include "core/transcribe/cues.hpp"

namespace {

using namespace varnelle;

void BM_BuildTwoHours(benchmark::State& state) {
  // The generated talk is slower than a busy film: make about 20,000 words
  // and fit them into two hours.
  engines::Heard heard = scribe::Scribe().parse(fakes::scribe_reply(7, 9850.0, 4));
  const double scale = 2 * 3600.0 / heard.words.back().end;
  for (auto& w : heard.words) {
    w.start *= scale;
    w.end *= scale;
  }
  const transcribe::cues::CueRules rules{42, 7000};
  for (auto _ : state) {
    auto built = transcribe::cues::build(heard, rules);
    benchmark::DoNotOptimize(built);
  }
  state.counters["words"] = static_cast<double>(heard.words.size());
}
BENCHMARK(BM_BuildTwoHours)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
