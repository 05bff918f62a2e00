// The emulated-PC way: the options of the run, and the host's dispatch from the scenario's
// own flash image for a scenario whose PPIs leave the module's expression false.
#include "suite_machine_way.h"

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

// For a scenario without the memory PPI the module's expression needs: the host's run is a
// dispatch from the very flash image the emulated PC is given for it. None for any other.
std::vector<std::string> dispatch_from_flash(const Case &c, const FlashParts &parts) {
  if (c.scenario.empty() || c.memory_discovered) return {};
  json parsed = json::parse(capsule_test::slurp(c.scenario.string()), nullptr, false);
  capsule_tool::Scenario read = capsule_tool::parse_scenario(parsed.dump());
  fs::path flash = parts.folder / (c.scenario.stem().string() + ".fd");
  flash::bytes image = capsule_machine::scenario_flash(read, parts.te, parts.boot_block).image;
  std::ofstream(flash, std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
  return {"--flash", flash.string(), "--by-guid"};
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
  way.rules.fault_by_page = true;
  way.rules.aside = {"stack_bytes", "fault_instruction"};
  way.rules.dispatch = Dispatch::WithoutExecution;
  // A read of the test firmware's own memory faults there as a read of nothing does on the
  // host; the report only names whose memory it was.
  way.rules.words = {{"in the test firmware's own memory (" + capsule_sim::hex32(MACHINE_HARNESS_BASE) + "-" +
                          capsule_sim::hex32(MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE - 1) +
                          "), where the scenario placed nothing",
                      "where nothing was placed"}};
  way.host_options = [parts](const Case &c) { return dispatch_from_flash(c, *parts); };
  return way;
}

}  // namespace capsule_suite
