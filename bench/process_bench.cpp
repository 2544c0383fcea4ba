// How fast a pause ends a waiting child process: from the stop request to
// the Paused error, with the child's whole process group killed and reaped.
// Target: well under 100 ms.
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace {

using varnelle::process::Child;
using varnelle::process::Command;

void BM_StopDuringWait(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Child child = Child::start(Command{"/bin/sh", {"-c", "sleep 30 & echo started; sleep 30"}, {}, {}});
    child.read_line();  // both sleeps are running
    std::stop_source stop;
    state.ResumeTiming();
    auto asked = std::chrono::steady_clock::now();
    std::jthread pauser([&] { stop.request_stop(); });
    try {
      child.wait(stop.get_token());
    } catch (const varnelle::Error&) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
}
BENCHMARK(BM_StopDuringWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RunToCompletion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(varnelle::process::run(Command{"/bin/true", {}, {}, {}}));
}
BENCHMARK(BM_RunToCompletion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
