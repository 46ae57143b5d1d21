// Validation and planning on the shapes that defeat a naive walk: a long
// dependency chain, and a lattice of layers of three tasks where each depends
// on all three of the next layer (3^layers paths from the top).
#include <benchmark/benchmark.h>

#include <string>

#include "config/validate.h"
#include "engine/plan.h"

namespace {

// Builds t0 to t(length-1), each task depending on the next: chain(3) gives t0 -> t1 -> t2.
vortan::Config chain(int length) {
  vortan::Config config;
  for (int i = 0; i < length; ++i) {
    auto& task = config.tasks["t" + std::to_string(i)];
    task.cmd = "true";
    // The last task gets no dependency, since it would name a task that is not in the config.
    if (i + 1 < length) {
      task.depends_on.push_back("t" + std::to_string(i + 1));
    }
  }
  return config;
}

// Each task depends on all of the next layer, so lattice(2) has l0_0, l0_1 and l0_2 each depending
// on l1_0, l1_1 and l1_2.
vortan::Config lattice(int layers) {
  vortan::Config config;
  for (int layer = 0; layer < layers; ++layer) {
    for (int k = 0; k < 3; ++k) {
      auto& task = config.tasks["l" + std::to_string(layer) + "_" + std::to_string(k)];
      task.cmd = "true";
      // The layer test is part of the loop condition, so the bottom layer runs no iteration and
      // names no missing layer.
      for (int j = 0; layer + 1 < layers && j < 3; ++j) {
        task.depends_on.push_back("l" + std::to_string(layer + 1) + "_" + std::to_string(j));
      }
    }
  }
  return config;
}

void BM_ValidateChain(benchmark::State& state) {
  // The config is built before the timed loop, so its cost stays out of the figures.
  const auto config = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vortan::validate_config(config));
  }
}
BENCHMARK(BM_ValidateChain)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_PlanChain(benchmark::State& state) {
  const auto config = chain(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vortan::build_plan(config, {"t0"}, std::nullopt));
  }
}
BENCHMARK(BM_PlanChain)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ValidateLattice(benchmark::State& state) {
  const auto config = lattice(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vortan::validate_config(config));
  }
}
// 40 layers give 120 tasks and 351 dependencies (39 layers x 3 tasks x 3).
BENCHMARK(BM_ValidateLattice)->Arg(40)->Unit(benchmark::kMicrosecond);

void BM_PlanLattice(benchmark::State& state) {
  const auto config = lattice(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // From l0_0 the dependencies reach 118 of the 120 tasks, all but l0_1 and l0_2.
    benchmark::DoNotOptimize(vortan::build_plan(config, {"l0_0"}, std::nullopt));
  }
}
BENCHMARK(BM_PlanLattice)->Arg(40)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
