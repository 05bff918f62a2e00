// The ways of the suite runner, each the simulator's options and the rules of its comparison.
#include "suite_ways.h"

#include <unistd.h>

#include <cstdlib>

#include "flash/text.h"
#include "module_flash.h"

namespace capsule_suite {
namespace {

using capsule_test::ProcessResult;

// Without the memory-discovered PPI the module stays undispatched, the report says so with
// its expression, and nothing was asked of the Foundation.
std::optional<std::string> undispatched(const ProcessResult &run) {
  json report = json::parse(run.out, nullptr, false);
  const json *module = module_entry(report);
  if (run.exit_status != 1 || module == nullptr || (*module)["outcome"] != "never_satisfied" ||
      (*module)["absent"] != json::array({"F894643D-C449-42D1-8EA8-85BDD8C65BDE"}) || !report["calls"].empty() ||
      !report["status"].is_null() ||
      report["reason"].get<std::string>().find("PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID END never held") ==
          std::string::npos) {
    return "the module should stay undispatched without the memory-discovered PPI";
  }
  return std::nullopt;
}

}  // namespace

fs::path scratch_folder(const std::string &prefix) {
  const char *tmp = std::getenv("TMPDIR");
  fs::path folder = fs::path(tmp ? tmp : "/tmp") / (prefix + "." + std::to_string(getpid()));
  fs::create_directories(folder);
  return folder;
}

Way host_guarded_way() {
  Way way;
  way.name = "host guarded";
  way.guarded = true;
  return way;
}

Way image_way(const std::string &image) {
  Way way;
  way.name = "image";
  way.options = {"--image", image};
  way.rules.fault_by_page = true;
  way.rules.aside = {"stack_bytes", "fault_instruction", "stopped"};  // the confined image's alone
  return way;
}

ModuleFlash write_module_flash(const std::vector<uint8_t> &pe32, const fs::path &scratch) {
  flash::flash_image image = capsule_test::module_flash(pe32, false);
  ModuleFlash flash{(scratch / "module.fd").string(), image.base + image.te_offset};
  capsule_test::write_bytes(flash.path, image.image);
  return flash;
}

Way flash_way(const std::string &name, const ModuleFlash &flash) {
  Way way;
  way.name = name;
  way.options = {"--flash", flash.path};
  std::string execution = "registered";
  if (name == "flash in place") execution = "in_place";
  if (name == "flash shadowed") {
    way.options.push_back("--shadow");
    execution = "relocated";
  }
  if (execution == "registered") way.options.push_back("--by-guid");
  way.rules.dispatch = Dispatch::DispatchedOrNot;
  if (kIa32) {  // the TE image against the built-in module: two builds of the same code
    way.rules.fault_by_page = true;
    way.rules.aside = {"stack_bytes", "fault_instruction"};  // the confined TE image's alone
  }
  way.alone = [](const Case &c) { return !c.memory_discovered; };
  uint64_t te_address = flash.te_address;
  way.check = [execution, te_address](const Case &c, const ProcessResult &run) -> std::optional<std::string> {
    if (!c.memory_discovered) return undispatched(run);
    json report = json::parse(run.out, nullptr, false);
    if (report.is_discarded()) return std::nullopt;  // a scenario refused as it is without flash
    const json *module = module_entry(report);
    if (module == nullptr || (*module)["outcome"] != "ran" || report["dispatch"]["execution"] != execution) {
      return "the module did not run as asked: " + report["dispatch"].dump();
    }
    if (execution == "in_place" && (*module)["image_address"] != flash::hex32(te_address)) {
      return "the TE image ran from " + (*module)["image_address"].dump();
    }
    return std::nullopt;
  };
  return way;
}

}  // namespace capsule_suite
