// Runs every scenario of the simulator's suite on a platform that installs only the newer
// variable PPI, EFI_PEI_READ_ONLY_VARIABLE2_PPI, with the variable shim's file ahead of the
// module's in a flash image, and compares each report with the host's run of the scenario
// as it stands (the older PPI alone): status, boot mode, HOBs, copies, hand-off and every
// call alike, but the shim's own LocatePpi of the newer PPI inside the module's run. A
// 64-bit build dispatches both files by their GUIDs to the built-in shim and module; a 32-bit
// build runs both TE images in place from read-only flash, and again relocated into RAM.
//
//   shim_suite_check SIMULATOR MODULE_PE32 SHIM_PE32 SCENARIO_FOLDER
#include <fstream>
#include <iostream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_writer.h"
#include "flash/shim_flash_image.h"
#include "flash/variable_store_image.h"
#include "module_flash.h"
#include "process.h"
#include "shim_suite.h"
#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The flash image of such a platform, its store without the update variable, so that a
// scenario without one stays without one.
capsule_suite::ModuleFlash write_shim_flash(const flash::bytes &module, const flash::bytes &shim,
                                            const fs::path &scratch) {
  flash::flash_image_with_shim laid = flash::build_flash_image_with_shim(flash::pe32_to_te(module),
                                                                         flash::pe32_to_te(shim), {});
  flash::flash_image &image = laid.image;
  flash::volume_writer nv(EFI_SYSTEM_NV_DATA_FV_GUID, flash::volume_granule);
  nv.set_body(flash::variable_store(flash::volume_granule - nv.header_length(), {}));
  flash::bytes volume = nv.finish();
  std::copy(volume.begin(), volume.end(), image.image.begin() + image.nv_volume_offset);
  capsule_suite::ModuleFlash out{(scratch / "shim.fd").string(), image.base + image.te_offset};
  capsule_test::write_bytes(out.path, image.image);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: shim_suite_check SIMULATOR MODULE_PE32 SHIM_PE32 SCENARIO_FOLDER\n";
    return 2;
  }
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("shim_suite");
  capsule_suite::ModuleFlash flash =
      write_shim_flash(capsule_test::read_bytes(argv[2]), capsule_test::read_bytes(argv[3]), suite.scratch);
  suite.cases = capsule_suite::cases_in(argv[4], suite.scratch, false);

  std::vector<std::pair<std::string, const char *>> modes = {{"flash by GUID", "by GUID"}};
  if (capsule_suite::kIa32) modes = {{"flash in place", "in place"}, {"flash shadowed", "relocated"}};
  std::vector<capsule_suite::Way> ways;
  for (const auto &mode : modes) {
    ways.push_back(capsule_suite::on_newer_ppi_with_shim(capsule_suite::flash_way(mode.first, flash), argv[4]));
  }
  std::vector<capsule_suite::WayFigures> figures = capsule_suite::run_suite(suite, ways);
  int failures = 0;
  for (const capsule_suite::WayFigures &way : figures) {
    for (const auto &difference : way.differences) {
      capsule_suite::print_difference(std::cout, way.way, difference);
      ++failures;
    }
  }
  capsule_suite::fs::remove_all(suite.scratch);
  for (const auto &[name, why] : figures[0].unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "shim suite: " << figures[0].ran << " scenarios on the newer variable PPI with the shim, dispatched ";
  for (const auto &mode : modes) std::cout << (&mode == &modes[0] ? "" : " and ") << mode.second;
  std::cout << ", as the module answers them on the older PPI (" << figures[0].checked
            << " checked on their own: undispatched without the memory-discovered PPI, or served through the shim "
               "where the scenario itself names the newer PPI alone), " << figures[0].unplaced.size() << " skipped, "
            << failures << " failures\n";
  return failures == 0 && figures[0].ran > 0 ? 0 : 1;
}
