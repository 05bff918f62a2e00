// What one fuzzed boot costs: the platform set up in guarded memory and torn down again,
// and a whole boot as the fuzzer runs it (decoded, run, every property checked), over the
// checked-in seed corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "capsule_handoff/capsule_handoff.h"
#include "fuzz/boot_check.h"
#include "fuzz/boot_input.h"
#include "sim/platform.h"
#include "tools/input_file.h"
#include "scenario/scenario_platform.h"

namespace {

std::vector<std::vector<uint8_t>> seed_corpus() {
  std::vector<std::filesystem::path> paths;
  for (const auto &entry : std::filesystem::directory_iterator(CAPSULE_FUZZ_CORPUS)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto &path : paths) inputs.push_back(capsule_tool::read_input_file(path.string()));
  return inputs;
}

void set_per_boot(benchmark::State &state, size_t boots_per_iteration) {
  auto boots = static_cast<double>(state.iterations()) * static_cast<double>(boots_per_iteration);
  state.SetItemsProcessed(static_cast<int64_t>(boots));
  state.counters["per_boot"] = benchmark::Counter(boots, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The platform alone: a guarded boot with one capsule and its list placed, set up and
// torn down, with nothing run.
void BM_GuardedPlatform(benchmark::State &state) {
  capsule_tool::Scenario boot;
  boot.guarded = true;
  boot.memory = {{0x3000, capsule_tool::CapsuleImage{}},
                 {0x2000, std::vector<capsule_tool::Descriptor>{{0x1001, 0x3000}, {0, 0}}}};
  boot.variable = capsule_tool::update_variable(0x2000);
  for (auto _ : state) {
    capsule_tool::ScenarioPlatform platform(boot, capsule_fuzz::fuzz_layout());
    benchmark::DoNotOptimize(platform.services());
  }
  set_per_boot(state, 1);
}

// Every seed input as the fuzzer runs it.
void BM_FuzzBoot(benchmark::State &state) {
  static const std::vector<std::vector<uint8_t>> inputs = seed_corpus();
  for (auto _ : state) {
    for (const auto &input : inputs) capsule_fuzz::run_and_check_bytes(input.data(), input.size());
  }
  set_per_boot(state, inputs.size());
}

BENCHMARK(BM_GuardedPlatform)->Name("guarded_platform");
BENCHMARK(BM_FuzzBoot)->Name("fuzz_boot/seed_corpus")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
