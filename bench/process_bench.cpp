// How fast a pause ends a waiting child process: from the stop request to
// the Paused error, with the child's whole process group killed and reaped.
// Target: well under 100 ms. Also what starting a child costs the caller.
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

// From the call to the started child's pid, pipes and all; the child itself
// is left out (its exec and exit run on after start() returns).
void BM_Start(benchmark::State& state) {
  for (auto _ : state) {
    auto asked = std::chrono::steady_clock::now();
    Child child = Child::start(Command{"/bin/true", {}, {}, {}});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    child.wait();
  }
}
BENCHMARK(BM_Start)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RunToCompletion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(varnelle::process::run(Command{"/bin/true", {}, {}, {}}));
}
BENCHMARK(BM_RunToCompletion)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
