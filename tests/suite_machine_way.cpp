// The emulated-PC way: the options of the run, and the host's dispatch from the scenario's
// own flash image for a scenario whose PPIs leave the module's expression false.
#include "suite_machine_way.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "flash/pe_coff_writer.h"
#include "machine/memory_layout.h"
#include "report/names.h"
#include "scenario/scenario.h"
#include "qemu/machine_scenario.h"
#include "scenario/scenario_json.h"

namespace capsule_suite {
namespace {

// What the emulated PC's flash is built from.
struct FlashParts {
  std::vector<uint8_t> te;
  std::vector<uint8_t> boot_block;
  fs::path folder;
};

capsule_tool::Scenario read_scenario(const fs::path &file) {
  json parsed = json::parse(capsule_test::slurp(file.string()), nullptr, false);
  return capsule_tool::parse_scenario(parsed.dump());
}

// For a scenario without the memory PPI the module's expression needs: the host's run is a
// dispatch from the very flash image the emulated PC is given for it. None for any other.
std::vector<std::string> dispatch_from_flash(const Case &c, const FlashParts &parts) {
  if (c.scenario.empty() || c.memory_discovered) return {};
  capsule_tool::Scenario read = read_scenario(c.scenario);
  fs::path flash = parts.folder / (c.scenario.stem().string() + ".fd");
  flash::bytes image = capsule_machine::scenario_flash(read, parts.te, parts.boot_block).image;
  std::ofstream(flash, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  return {"--flash", flash.string(), "--by-guid"};
}

bool overlaps_placed(const capsule_tool::Scenario &scenario, uint64_t address, uint64_t length) {
  return std::any_of(scenario.memory.begin(), scenario.memory.end(), [&](const capsule_tool::MemoryRegion &region) {
    uint64_t size = capsule_tool::region_bytes(region).size();
    return size != 0 && address < region.address + size && region.address < address + length;
  });
}

// Does the scenario name an address of the flash a PEIM reads on the emulated PC that it
// places nothing at: a descriptor's data block or continuation, or the update variable's list?
bool names_flash(const capsule_tool::Scenario &scenario, const capsule_machine::ReadableFlash &flash) {
  auto in_flash = [&](uint64_t address) {
    return address >= flash.address && address - flash.address < flash.bytes.size() &&
           !overlaps_placed(scenario, address, 1);
  };
  for (const capsule_tool::MemoryRegion &region : scenario.memory) {
    const auto *descriptors = std::get_if<std::vector<capsule_tool::Descriptor>>(&region.content);
    if (descriptors == nullptr) continue;
    for (const capsule_tool::Descriptor &descriptor : *descriptors) {
      if (in_flash(descriptor.address)) return true;
    }
  }
  uint64_t list = 0;
  if (scenario.variable && scenario.variable->size() == sizeof list) {
    std::memcpy(&list, scenario.variable->data(), sizeof list);
    if (in_flash(list)) return true;
  }
  return false;
}

// For a scenario that reads the emulated PC's flash where it places nothing: the host's copy,
// which places the same bytes there, in runs of the pages the scenario leaves free, so that
// the host's run reads what the emulated PC's does. None for any other.
std::optional<Case> with_machine_flash(const Case &c, const fs::path &folder, const FlashParts &parts) {
  if (c.scenario.empty() || !c.memory_discovered) return std::nullopt;
  capsule_tool::Scenario read;
  flash::flash_image built;
  try {
    read = read_scenario(c.scenario);
    built = capsule_machine::scenario_flash(read, parts.te, parts.boot_block);
  } catch (const std::exception &) {
    return std::nullopt;  // a scenario both refuse, or the emulated PC alone, as the comparison shows
  }
  capsule_machine::ReadableFlash flash = capsule_machine::readable_flash(built, parts.boot_block.size());
  if (!names_flash(read, flash)) return std::nullopt;
  constexpr uint64_t kPage = 0x1000;
  for (uint64_t offset = 0; offset < flash.bytes.size();) {
    if (overlaps_placed(read, flash.address + offset, kPage)) {
      offset += kPage;
      continue;
    }
    uint64_t end = offset;
    while (end < flash.bytes.size() && !overlaps_placed(read, flash.address + end, kPage)) end += kPage;
    std::span<const uint8_t> bytes = flash.bytes.subspan(offset, end - offset);
    read.memory.push_back({flash.address + offset, std::vector<uint8_t>(bytes.begin(), bytes.end())});
    offset = end;
  }
  fs::create_directories(folder);
  Case copy = c;
  copy.scenario = folder / c.scenario.filename();
  std::ofstream(copy.scenario) << capsule_tool::scenario_to_json(read).dump(2) << "\n";
  std::replace(copy.arguments.begin(), copy.arguments.end(), c.scenario.string(), copy.scenario.string());
  return copy;
}

}  // namespace

Way machine_way(const std::vector<uint8_t> &module_pe32, const std::vector<uint8_t> &boot_block,
                const fs::path &scratch) {
  auto parts = std::make_shared<FlashParts>(FlashParts{flash::pe32_to_te(module_pe32), boot_block, scratch / "machine"});
  fs::create_directories(parts->folder);
  Way way;
  way.name = "emulated PC";
  way.options = {"--qemu"};
  way.guarded = true;
  way.host_guarded = true;
  way.batched = true;
  way.rules.fault_by_page = true;
  way.rules.aside = {"stack_bytes", "fault_instruction", "exception"};
  way.rules.dispatch = Dispatch::WithoutExecution;
  // A read of the test firmware's own memory faults there as a read of nothing does on the
  // host; the report only names whose memory it was.
  way.rules.words = {{"in the test firmware's own memory (" + capsule_sim::hex32(MACHINE_HARNESS_BASE) + "-" +
                          capsule_sim::hex32(MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE - 1) +
                          "), where the scenario placed nothing",
                      "where nothing was placed"}};
  way.host_options = [parts](const Case &c) { return dispatch_from_flash(c, *parts); };
  way.host_adapt = [parts](const Case &c, const fs::path &folder) { return with_machine_flash(c, folder, *parts); };
  return way;
}

}  // namespace capsule_suite
