// Runs every scenario of the simulator's suite through the suite runner, with the module
// built in and with it dispatched from a flash image that the flash writers lay out around
// the module's PE32, and fails on any difference between the reports but the dispatch
// itself. A 64-bit build dispatches by the file's GUID to the module built in; a 32-bit
// build runs the TE image in place from read-only flash, and again relocated into RAM, and
// also shows the refusals: a TE image not rebased for where it lies, a PEIM that writes to
// flash, and a TE image too large to shadow.
//
//   flash_suite_check SIMULATOR PE32|- SCENARIO_FOLDER      (- : the small hand-made PE32)
#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash/text.h"
#include "flash_fixture.h"
#include "module_flash.h"
#include "process.h"
#include "suite_runner.h"
#include "suite_ways.h"

namespace {

using json = nlohmann::json;
using capsule_suite::kIa32;
using capsule_suite::module_entry;

using flash::hex32;

struct Checker {
  std::string simulator;
  std::string flash;
  int failures = 0;

  void fail(const std::string &what) {
    std::cout << "FAILED " << what << "\n";
    ++failures;
  }
};

// The 32-bit refusals. A flash image given a base it was not laid out for: its TE image was
// not rebased for where it then lies, so it cannot run in place; relocated, it runs.
void check_not_rebased(Checker &check) {
  std::vector<std::string> moved = {check.simulator, "--json", "--flash", check.flash, "--flash-base", "0xFFFC0000"};
  auto in_place = capsule_test::run_process(moved);
  json report = json::parse(in_place.out, nullptr, false);
  const json *module = report.is_discarded() ? nullptr : module_entry(report);
  if (in_place.exit_status != 1 || module == nullptr || (*module)["outcome"] != "not_rebased" ||
      (*module)["needed_base"].is_null() || !report["calls"].empty()) {
    check.fail("a TE image not rebased for where it lies: " + in_place.out + in_place.err);
  }
  moved.push_back("--shadow");
  auto relocated = capsule_test::run_process(moved);
  if (relocated.exit_status != 0) check.fail("relocated, the moved image: " + relocated.out + relocated.err);
}

// A PEIM that writes to its own .rdata: from read-only flash the write faults at that
// address, and the report names it; relocated into RAM the same code succeeds.
void check_write_to_flash(Checker &check, const std::string &scratch) {
  using flash_test::TinyPe32;
  flash::bytes pe32 = TinyPe32::build();
  const uint8_t jump[] = {0xEB, 0x08};          // entry: jmp to the store below
  const uint8_t store[] = {0xC7, 0x05};         // mov dword [.rdata], imm32: the fixup is the address
  const uint8_t finish[] = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
  std::copy(std::begin(jump), std::end(jump), pe32.begin() + TinyPe32::entry);
  std::copy(std::begin(store), std::end(store), pe32.begin() + TinyPe32::fixups[0] - 2);
  flash_test::put32(pe32, TinyPe32::fixups[0] + 4, 0x12345678);
  std::copy(std::begin(finish), std::end(finish), pe32.begin() + TinyPe32::fixups[0] + 8);
  flash::flash_image image = capsule_test::module_flash(pe32);
  std::string path = scratch + ".writer.fd";
  capsule_test::write_bytes(path, image.image);
  // .rdata lies at ImageBase + its RVA, the TE header 40 bytes past ImageBase + StrippedSize.
  uint64_t rdata =
      image.base + image.te_offset + sizeof(EFI_TE_IMAGE_HEADER) - TinyPe32::section_table + TinyPe32::rdata;
  auto in_place = capsule_test::run_process({check.simulator, "--json", "--flash", path});
  json report = json::parse(in_place.out, nullptr, false);
  if (in_place.exit_status != 1 || report.is_discarded() || report["fault"] != hex32(rdata) ||
      report["reason"] != "the module wrote to flash at " + hex32(rdata) + ", which is mapped read-only") {
    check.fail("a write to read-only flash at " + hex32(rdata) + ": " + in_place.out + in_place.err);
  }
  auto relocated = capsule_test::run_process({check.simulator, "--json", "--flash", path, "--shadow"});
  if (relocated.exit_status != 0) check.fail("the same PEIM relocated into RAM: " + relocated.out + relocated.err);
  std::remove(path.c_str());
}

// A TE image that needs more memory than the Foundation's own pages hold cannot be shadowed:
// refused in one line as that, before it runs, never reported as a stop of the image. In
// place it is reported for what stops it there.
void check_shadow_overflow(Checker &check, const std::string &scratch) {
  using flash_test::TinyPe32;
  flash::bytes pe32 = TinyPe32::build();
  flash_test::put32(pe32, TinyPe32::section(2) + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize), 0x200000);
  flash_test::put32(pe32, TinyPe32::optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage),
                    TinyPe32::reloc + 0x200000);
  flash::flash_image image = capsule_test::module_flash(pe32);
  std::string path = scratch + ".large.fd";
  capsule_test::write_bytes(path, image.image);
  auto relocated = capsule_test::run_process({check.simulator, "--flash", path, "--shadow"});
  std::string expected = "capsule-handoff-sim: " + path + ": offset " + hex32(image.te_offset) +
                         ": its TE image needs 0x201000 bytes in RAM, more than the Foundation's own pages (0xED000 "
                         "bytes at 0x0FB00000) hold for a PEIM, so --shadow cannot copy it there\n";
  if (relocated.exit_status != 2 || relocated.err != expected || !relocated.out.empty()) {
    check.fail("a TE image larger than the shadow area: " + relocated.out + relocated.err);
  }
  // In place, its base right: what stops it is a section needing more memory than its data.
  auto in_place = capsule_test::run_process({check.simulator, "--flash", path});
  if (in_place.exit_status != 1 ||
      in_place.out.find("cannot run in place: its sections do not lie in the file as in memory") == std::string::npos) {
    check.fail("the same image in place: " + in_place.out + in_place.err);
  }
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: flash_suite_check SIMULATOR PE32|- SCENARIO_FOLDER\n";
    return 2;
  }
  capsule_suite::Suite suite;
  suite.simulator = argv[1];
  suite.scratch = capsule_suite::scratch_folder("flash_suite");
  std::string scratch = (suite.scratch / "check").string();
  flash::bytes pe32 = std::string(argv[2]) == "-" ? flash_test::TinyPe32::build() : capsule_test::read_bytes(argv[2]);
  capsule_suite::ModuleFlash flash = capsule_suite::write_module_flash(pe32, suite.scratch);
  Checker check{argv[1], flash.path};
  suite.cases = capsule_suite::cases_in(argv[3], suite.scratch, false);

  // Each way, and how this suite names it.
  std::vector<std::pair<std::string, const char *>> modes = {{"flash by GUID", "by GUID"}};
  if (kIa32) modes = {{"flash in place", "in place"}, {"flash shadowed", "relocated"}};
  std::vector<capsule_suite::Way> ways;
  for (const auto &mode : modes) ways.push_back(capsule_suite::flash_way(mode.first, flash));
  std::vector<capsule_suite::WayFigures> figures = capsule_suite::run_suite(suite, ways);
  size_t compared = figures[0].ran, undispatched = figures[0].checked;
  for (const capsule_suite::WayFigures &way : figures) {
    for (const auto &difference : way.differences) {
      capsule_suite::print_difference(std::cout, way.way, difference);
      ++check.failures;
    }
  }
  if (undispatched == 0) check.fail("no scenario of the suite leaves the memory-discovered PPI out");
  if (kIa32) {
    check_not_rebased(check);
    check_write_to_flash(check, scratch);
    check_shadow_overflow(check, scratch);
  }
  capsule_suite::fs::remove_all(suite.scratch);
  for (const auto &[name, why] : figures[0].unplaced) std::cout << "skipped " << name << ": " << why << "\n";
  std::cout << "flash suite: " << compared << " scenarios dispatched from flash ";
  for (const auto &mode : modes) std::cout << (&mode == &modes[0] ? "" : " and ") << mode.second;
  std::cout << " as the built-in module answers them (" << undispatched
            << " left undispatched without the memory-discovered PPI), " << figures[0].unplaced.size() << " skipped, "
            << check.failures << " failures\n";
  return check.failures == 0 && compared > 0 ? 0 : 1;
}
