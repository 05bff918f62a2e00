// capsule-handoff-sim: the platform a run takes, with the store that serves its variables,
// and what the report knows before the run: the boot as the host models it.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "machine/memory_layout.h"
#include "records/capsule_update_variable.h"
#include "tools/simulator.h"

namespace capsule_handoff_sim {
namespace {

// The store that serves the variables the scenario does not give: the scenario's own file,
// or else the flash image's, when it holds one.
std::filesystem::path variable_store_path(const Options &options, const capsule_tool::Scenario &scenario) {
  std::filesystem::path path = *scenario.variable_store;
  if (path.is_relative() && !options.scenario_file.empty()) {
    path = std::filesystem::path(options.scenario_file).parent_path() / path;
  }
  return path;
}

void set_variable_store(const Options &options, const capsule_tool::Scenario &scenario,
                        const std::optional<capsule_sim::Dispatcher> &dispatcher, capsule_sim::Platform &platform) {
  if (scenario.variable_store) {
    std::filesystem::path path = variable_store_path(options, scenario);
    std::vector<uint8_t> store;
    try {
      store = read_file(path.string());
    } catch (const BadInput &missing) {
      // Named from the scenario that names it, so that the user finds the key to mend.
      std::string scenario_name = options.scenario_file.empty() ? "the scenario" : options.scenario_file;
      throw BadInput{scenario_name + ": variable_store: " + missing.message};
    }
    try {
      platform.set_variable_store(store);
    } catch (const capsule_sim::FlashInputError &error) {
      throw BadInput{path.string() + ": " + error.what()};
    }
    return;
  }
  if (!dispatcher) return;
  for (const capsule_sim::VolumeInfo &volume : dispatcher->contents().volumes) {
    if (volume.store) {
      platform.set_variable_store(dispatcher->bytes());
      return;
    }
  }
}

constexpr const char *kSimulatorsOwn = "the simulator's own memory";

// What the platform keeps for itself, for the words of a read where the scenario placed
// nothing; on the emulated PC also the test firmware's own memory, of which a PEIM at ring 3
// may read only the few pages named first (any other read of it faults); in a 32-bit process
// the simulator's own, which only a module run in that process shares (a confined PEIM's
// process holds none of it).
std::vector<capsule_tool::OwnMemory> own_memory(const capsule_sim::Layout &layout,
                                                const capsule_sim::PhysicalMemory &memory, bool on_machine,
                                                bool confined) {
  std::vector<capsule_tool::OwnMemory> own = {
      {layout.shadow, layout.shadow_size, "the Foundation's own pages", ""},
      {layout.memory_bottom, layout.memory_top - layout.memory_bottom, "the pages AllocatePages hands out", ""}};
  if (on_machine) {
    constexpr const char *kPeimReads = ", which a PEIM may read on the emulated PC";
    own.push_back({MACHINE_SERVICES_POINTER_PAGE, 0x1000, "the page of the PEI services pointer", kPeimReads});
    own.push_back({MACHINE_INTERFACES, MACHINE_INTERFACES_SIZE, "the Foundation's interfaces", kPeimReads});
    own.push_back({MACHINE_PEIM_STACK, MACHINE_PEIM_STACK_SIZE, "the PEIMs' stack", kPeimReads});
    own.push_back({MACHINE_HARNESS_BASE, MACHINE_HARNESS_SIZE, "the test firmware's own memory", ""});
  }
  // The 32-bit process shares its address space with the built-in module: what the simulator
  // maps for itself (its binary, libraries, heap and stack) is named from its own map.
  if (capsule_sim::kRunsIa32 && !on_machine && !confined) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      uint64_t start = 0;
      uint64_t end = 0;
      char read = '-';
      // Only what the image could read: a reservation without access faults as memory nothing holds.
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %c", &start, &end, &read) != 3 || end <= start ||
          read != 'r' || memory.simulates(reinterpret_cast<const void *>(static_cast<uintptr_t>(start)))) {
        continue;
      }
      if (!own.empty() && own.back().start + own.back().length == start && own.back().what == kSimulatorsOwn) {
        own.back().length += end - start;
        continue;
      }
      own.push_back({start, end - start, kSimulatorsOwn, ", which the 32-bit process lets the built-in module read"});
    }
  }
  return own;
}

}  // namespace

void set_up_platform(const Options &options, const Loaded &loaded,
                     const std::optional<capsule_sim::Dispatcher> &dispatcher,
                     std::optional<capsule_tool::ScenarioPlatform> &platform) {
  // The emulated PC is guarded memory throughout: the host model reads the boot the same way.
  capsule_tool::Scenario platform_scenario = loaded.scenario;
  if (options.qemu) platform_scenario.guarded = true;
  try {
    platform.emplace(platform_scenario);
  } catch (const std::exception &error) {
    throw BadInput{loaded.source + ": cannot be set up: " + error.what()};
  }
  set_variable_store(options, loaded.scenario, dispatcher, *platform);
}

void start_report(const Options &options, const Loaded &loaded, capsule_tool::ScenarioPlatform &platform,
                  bool image, capsule_tool::RunReport &report) {
  report.source = image ? loaded.source + ", on the image " + options.image_file : loaded.source;
  report.entry_boot_mode = loaded.scenario.boot_mode;
  report.boot = capsule_tool::model_boot(platform.memory(),
                                         platform.variable_value(CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR),
                                         platform.layout().hob_list, false, own_memory(platform.layout(), platform.memory(), options.qemu,
                                                    image || (!options.flash_file.empty() && capsule_sim::kRunsIa32)));
  report.boot.newer_variable_ppi = platform.ppi_installed(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
}

}  // namespace capsule_handoff_sim
