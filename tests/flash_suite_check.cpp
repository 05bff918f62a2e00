// Runs every scenario of the simulator's suite with the module built in and with it
// dispatched from a flash image that the flash writers lay out around the module's PE32,
// and fails on any difference between the reports but the dispatch itself. A 64-bit build
// dispatches by the file's GUID to the module built in; a 32-bit build runs the TE image in
// place from read-only flash, and again relocated into RAM, and also shows the two
// refusals: a TE image not rebased for where it lies, and a PEIM that writes to flash.
//
//   flash_suite_check SIMULATOR PE32|- SCENARIO_FOLDER      (- : the small hand-made PE32)
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "flash_fixture.h"
#include "module_flash.h"
#include "process.h"
#include "suite_compare.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr bool kIa32 = sizeof(void *) == 4;

// The report without the dispatch. The built-in module and the IA32 image are two builds of
// the same code, which may touch a different first byte of a page: there a fault is
// compared by its page, and the stack depth not at all.
json comparable(const std::string &out) {
  json report = json::parse(out, nullptr, false);
  if (report.is_discarded()) return out;
  report.erase("dispatch");
  if (!kIa32) return report;
  report.erase("stack_bytes");
  capsule_test::compare_fault_by_page(report);
  return report;
}

const json *module_entry(const json &report) {
  if (!report.contains("dispatch") || !report["dispatch"].is_object()) return nullptr;
  for (const json &peim : report["dispatch"]["peims"]) {
    if (peim["name"] == "C985EBD2-EEB7-41A7-A877-66BA19942AB1") return &peim;
  }
  return nullptr;
}

struct Mode {
  const char *name;
  std::vector<std::string> options;
  const char *execution;
};

std::string hex32(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

struct Checker {
  std::string simulator;
  std::string flash;
  uint64_t te_address = 0;
  int failures = 0;

  void fail(const std::string &what) {
    std::cout << "FAILED " << what << "\n";
    ++failures;
  }

  // The same answer as the built-in module, and the module run as the mode has it.
  void check_same(const std::string &name, const Mode &mode, const capsule_test::ProcessResult &built_in,
                  const capsule_test::ProcessResult &dispatched) {
    if (built_in.exit_status != dispatched.exit_status || built_in.err != dispatched.err ||
        comparable(built_in.out) != comparable(dispatched.out)) {
      fail(name + " (" + mode.name + "): exit " + std::to_string(built_in.exit_status) + " / " +
           std::to_string(dispatched.exit_status) + "\n--- built-in module\n" + built_in.out + built_in.err +
           "--- dispatched from flash\n" + dispatched.out + dispatched.err);
      return;
    }
    json report = json::parse(dispatched.out, nullptr, false);
    if (report.is_discarded()) return;  // a scenario refused as it is without flash
    const json *module = module_entry(report);
    if (module == nullptr || (*module)["outcome"] != "ran" || report["dispatch"]["execution"] != mode.execution) {
      fail(name + " (" + mode.name + "): the module did not run as asked: " + report["dispatch"].dump());
    } else if (std::string(mode.execution) == "in_place" && (*module)["image_address"] != hex32(te_address)) {
      fail(name + ": the TE image ran from " + (*module)["image_address"].dump());
    }
  }

  // Without the memory-discovered PPI the module stays undispatched, the report says so
  // with its expression, and nothing was asked of the Foundation.
  void check_undispatched(const std::string &name, const capsule_test::ProcessResult &run) {
    json report = json::parse(run.out, nullptr, false);
    const json *module = report.is_discarded() ? nullptr : module_entry(report);
    if (run.exit_status != 1 || module == nullptr || (*module)["outcome"] != "never_satisfied" ||
        (*module)["absent"] != json::array({"F894643D-C449-42D1-8EA8-85BDD8C65BDE"}) || !report["calls"].empty() ||
        !report["status"].is_null() ||
        report["reason"].get<std::string>().find("PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID END never held") ==
            std::string::npos) {
      fail(name + ": the module should stay undispatched: " + run.out + run.err);
    }
  }
};

bool without_memory_discovered(const fs::path &scenario) {
  json document = json::parse(capsule_test::slurp(scenario.string()), nullptr, false);
  return document.is_object() && document.value("memory_discovered", true) == false;
}

std::vector<fs::path> scenarios_in(const std::string &folder) {
  std::vector<fs::path> scenarios;
  for (const auto &file : fs::directory_iterator(folder)) {
    std::string name = file.path().filename().string();
    if (name.size() > 5 && name.ends_with(".json") && !name.ends_with(".expect.json")) scenarios.push_back(file.path());
  }
  std::sort(scenarios.begin(), scenarios.end());
  return scenarios;
}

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
                         ": its TE image needs 0x201000 bytes in RAM, more than the Foundation's own pages (0x100000 "
                         "bytes at 0x0FB00000) hold, so --shadow cannot copy it there\n";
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
  std::string scratch =
      std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/flash_suite." + std::to_string(getpid());
  flash::bytes pe32 = std::string(argv[2]) == "-" ? flash_test::TinyPe32::build() : capsule_test::read_bytes(argv[2]);
  // Without the update variable in its store, a scenario that gives none stays without one.
  flash::flash_image image = capsule_test::module_flash(pe32, false);
  Checker check{argv[1], scratch + ".fd", image.base + image.te_offset};
  capsule_test::write_bytes(check.flash, image.image);

  std::vector<Mode> modes = {{"by GUID", {}, "registered"}};
  if (kIa32) modes = {{"in place", {}, "in_place"}, {"relocated", {"--shadow"}, "relocated"}};
  size_t compared = 0;
  size_t undispatched = 0;
  std::vector<std::string> skipped;
  for (const fs::path &scenario : scenarios_in(argv[3])) {
    std::string name = scenario.stem().string();
    auto built_in = capsule_test::run_process({check.simulator, "--json", scenario.string()});
    if (capsule_test::cannot_be_placed(built_in)) {
      skipped.push_back(name + ": " + capsule_test::first_line(built_in.err));
      continue;
    }
    ++compared;
    for (const Mode &mode : modes) {
      std::vector<std::string> arguments = {check.simulator, "--json", "--flash", check.flash, scenario.string()};
      arguments.insert(arguments.end(), mode.options.begin(), mode.options.end());
      auto dispatched = capsule_test::run_process(arguments);
      if (without_memory_discovered(scenario)) {
        ++undispatched;
        check.check_undispatched(name, dispatched);
      } else {
        check.check_same(name, mode, built_in, dispatched);
      }
    }
  }
  if (undispatched == 0) check.fail("no scenario of the suite leaves the memory-discovered PPI out");
  if (kIa32) {
    check_not_rebased(check);
    check_write_to_flash(check, scratch);
    check_shadow_overflow(check, scratch);
  }
  std::remove(check.flash.c_str());
  for (const std::string &reason : skipped) std::cout << "skipped " << reason << "\n";
  std::cout << "flash suite: " << compared << " scenarios dispatched from flash ";
  for (const Mode &mode : modes) std::cout << (&mode == &modes[0] ? "" : " and ") << mode.name;
  std::cout << " as the built-in module answers them (" << undispatched / modes.size()
            << " left undispatched without the memory-discovered PPI), " << skipped.size() << " skipped, "
            << check.failures << " failures\n";
  return check.failures == 0 && compared > 0 ? 0 : 1;
}
