// What a benchmark works on, made before its timing starts. A benchmark
// defined on Made<T> (BENCHMARK_DEFINE_F) reads `made`, the one T of the
// program, which the first of them to run builds in SetUp: Google Benchmark
// runs SetUp before it starts a benchmark's timing, so no timed loop pays for
// a fixture, however long it takes to make.
#pragma once
#include <benchmark/benchmark.h>

namespace varnelle::bench {

template <class T>
class Made : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State&) override {
    static const T fixture;
    made = &fixture;
  }

 protected:
  const T* made = nullptr;
};

}  // namespace varnelle::bench
