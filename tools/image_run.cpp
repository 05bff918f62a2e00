// A place outside the image is named by the library that maps it, as the dynamic loader
// knows it: the child was a copy of this process, so its libraries lie where they lie here.
#include "tools/image_run.h"

#include <dlfcn.h>
#include <string.h>

#include "sim/names.h"

namespace capsule_tool {

CodePlace code_place(uint64_t address, const capsule_sim::Pe32Image &image) {
  CodePlace place{address, "outside the image", false};
  if (auto rva = image.rva_of(address)) {
    place.in_image = true;
    const capsule_sim::PeSection *section = image.section_at(*rva);
    place.place = section ? section->name + "+" + capsule_sim::hex(*rva - section->virtual_address)
                          : "headers+" + capsule_sim::hex(*rva);
    return place;
  }
  Dl_info info;
  if (address <= UINTPTR_MAX && dladdr(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    const char *slash = strrchr(info.dli_fname, '/');
    place.place += std::string(", in ") + (slash ? slash + 1 : info.dli_fname);
  }
  return place;
}

void run_image_confined(capsule_sim::Platform &platform, EFI_PEIM_ENTRY_POINT2 entry,
                        const capsule_sim::Pe32Image &image, unsigned time_limit_seconds, RunReport &report,
                        capsule_sim::RunRecord &record) {
  capsule_sim::CodeRange code{image.mapped_address(), image.image_size()};
  capsule_sim::ConfinedRun run = capsule_sim::run_confined(platform, entry, code, time_limit_seconds);
  report.confined = true;
  auto placed = [&](const std::optional<uint64_t> &address) {
    return address ? std::optional<CodePlace>(code_place(*address, image)) : std::nullopt;
  };
  if (run.stop) {
    report.stopped = StoppedRun{*run.stop, placed(run.stop->instruction), placed(run.stop->access), time_limit_seconds};
    return;
  }
  record = std::move(run.record);
  report.record = &record;
  report.result = run.result;
  report.fault_instruction = placed(run.result.fault_instruction);
}

}  // namespace capsule_tool
