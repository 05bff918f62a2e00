// What the module's list check and count cost per entry, next to a bare walk of the same
// list that only follows entries and adds lengths: the module walks twice, so its time is
// reported against two bare walks, a ratio that holds whatever the machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capsule_handoff/capsule_handoff.h"
#include "capsule_handoff/capsule_handoff_internal.h"
#include "pei/physical_address.h"
#include "records/unaligned.h"
#include "sim/platform.h"
#include "scenario/scenario_platform.h"

namespace {

using capsule_tool::Descriptor;
using Platform = capsule_tool::ScenarioPlatform;
using capsule_tool::Scenario;

constexpr uint32_t kCapsule = 0x3000;
constexpr uint32_t kOtherData = 0x5000;
constexpr uint32_t kList = 0x01000000;

enum class Shape { Flat, Chained, Cyclic };

// `entries` data entries: flat in one array, or two to an array joined by continuations,
// or flat with the end replaced by a continuation back to the start.
std::vector<capsule_tool::MemoryRegion> list_of(Shape shape, uint32_t entries) {
  std::vector<Descriptor> list;
  for (uint32_t i = 0; i < entries; ++i) {
    list.push_back({i == 0 ? 0x1001u : 0x10u, i == 0 ? kCapsule : kOtherData});
    if (shape == Shape::Chained && i % 2 == 1 && i + 1 < entries) {
      list.push_back({0, kList + (list.size() + 1) * sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR)});
    }
  }
  list.push_back({0, shape == Shape::Cyclic ? kList : 0});
  return {{kCapsule, capsule_tool::CapsuleImage{}}, {kList, list}};
}

Scenario boot_with(Shape shape, uint32_t entries) {
  Scenario scenario;
  scenario.memory = list_of(shape, entries);
  scenario.variable = capsule_tool::update_variable(kList);
  return scenario;
}

// Follows entries and adds lengths, with no test of any kind.
uint64_t bare_walk(uint32_t entry) {
  uint64_t total = 0;
  for (;;) {
    const auto *bytes = static_cast<const UINT8 *>(PhysicalAddressToPointer(entry));
    uint64_t length = ReadUnaligned64(bytes);
    uint64_t target = ReadUnaligned64(bytes + 8);
    if (target == 0) return total;
    if (length == 0) {
      entry = static_cast<uint32_t>(target);
      continue;
    }
    total += length;
    entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
}

void set_per_entry(benchmark::State &state, uint32_t entries) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * entries);
  state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(state.iterations()) * entries,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The module's run on a list of several blocks: the check, then the count, then EFI_NOT_FOUND.
void BM_Module(benchmark::State &state, Shape shape) {
  auto entries = static_cast<uint32_t>(state.range(0));
  Platform platform(boot_with(shape, entries));
  for (auto _ : state) {
    EFI_STATUS status = CapsuleHandoffPeimEntry(nullptr, platform.services());
    benchmark::DoNotOptimize(status);
    if (platform.calls().size() > 4096) platform.clear_events();
  }
  set_per_entry(state, entries);
}

void BM_BareWalk(benchmark::State &state, Shape shape) {
  auto entries = static_cast<uint32_t>(state.range(0));
  Platform platform(boot_with(shape, entries));
  for (auto _ : state) benchmark::DoNotOptimize(bare_walk(kList));
  set_per_entry(state, entries);
}

void BM_RejectCycle(benchmark::State &state) {
  auto entries = static_cast<uint32_t>(state.range(0));
  Platform platform(boot_with(Shape::Cyclic, entries));
  for (auto _ : state) {
    EFI_STATUS status = CheckCapsuleBlockList(platform.services(), kList);
    benchmark::DoNotOptimize(status);
    if (platform.calls().size() > 4096) platform.clear_events();
  }
  set_per_entry(state, entries);
}

// A whole run that copies and hands over a 16 MiB single-block capsule.
void BM_WholeRun16MiB(benchmark::State &state) {
  constexpr uint32_t kSize = 16u << 20;
  Scenario scenario;
  scenario.memory = {{0x00100000, capsule_tool::CapsuleImage{.size = kSize}},
                     {kList, std::vector<Descriptor>{{kSize, 0x00100000}, {0, 0}}}};
  scenario.variable = capsule_tool::update_variable(kList);
  std::optional<Platform> platform;
  for (auto _ : state) {
    state.PauseTiming();
    platform.reset();
    platform.emplace(scenario);
    state.ResumeTiming();
    EFI_STATUS status = CapsuleHandoffPeimEntry(nullptr, platform->services());
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

const std::vector<int64_t> kSizes = {1000, 100000, 1000000};

void register_benchmarks() {
  for (auto [name, shape] : {std::pair{"flat", Shape::Flat}, std::pair{"chained", Shape::Chained}}) {
    for (int64_t size : kSizes) {
      benchmark::RegisterBenchmark((std::string("module/") + name).c_str(), BM_Module, shape)->Arg(size);
      benchmark::RegisterBenchmark((std::string("bare_walk/") + name).c_str(), BM_BareWalk, shape)->Arg(size);
    }
  }
  for (int64_t size : kSizes) benchmark::RegisterBenchmark("reject_cycle", BM_RejectCycle)->Arg(size);
  benchmark::RegisterBenchmark("whole_run_16MiB", BM_WholeRun16MiB)->Unit(benchmark::kMillisecond);
}

// Prints as usual and keeps each run's time, so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nmodule (check + count) against two bare walks of the same list:\n");
    for (const char *shape : {"flat", "chained"}) {
      for (int64_t size : kSizes) {
        std::string suffix = std::string(shape) + "/" + std::to_string(size);
        auto module = times_.find("module/" + suffix);
        auto bare = times_.find("bare_walk/" + suffix);
        if (module == times_.end() || bare == times_.end()) continue;
        std::printf("  %-16s %.2f\n", suffix.c_str(), module->second / (2 * bare->second));
      }
    }
    std::printf("\ncycle rejection, time per entry by list length:\n");
    for (int64_t size : kSizes) {
      auto cycle = times_.find("reject_cycle/" + std::to_string(size));
      if (cycle != times_.end()) std::printf("  %-9lld %.2f ns\n", static_cast<long long>(size), cycle->second / size);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_benchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
