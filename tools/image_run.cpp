// A place outside the image is named by the library that maps it, as the dynamic loader
// knows it: the child was a copy of this process, so its libraries lie where they lie here.
#include "tools/image_run.h"

#include <dlfcn.h>
#include <string.h>

#include <algorithm>

#include "records/ffs.h"
#include "report/names.h"

namespace capsule_tool {

namespace {

CodePlace outside_place(uint64_t address) {
  CodePlace place{address, "outside the image", false};
  Dl_info info;
  if (address <= UINTPTR_MAX && dladdr(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
    const char *slash = strrchr(info.dli_fname, '/');
    place.place += std::string(", in ") + (slash ? slash + 1 : info.dli_fname);
  }
  return place;
}

// The section of a TE image run in place that holds `address`, or its headers.
std::optional<std::string> te_place(uint64_t address, const capsule_sim::ImageInfo &image, uint64_t header) {
  uint64_t end = image.image_base + std::max<uint64_t>(image.size_of_image, image.stripped_size);
  if (address < header || address >= end) return std::nullopt;
  uint64_t rva = address - image.image_base;
  for (const capsule_sim::ImageSectionInfo &section : image.sections) {
    if (rva >= section.virtual_address && rva - section.virtual_address < section.virtual_size)
      return section.name + "+" + capsule_sim::hex(rva - section.virtual_address);
  }
  return "headers+" + capsule_sim::hex(address - header);
}

}  // namespace

CodePlace code_place(uint64_t address, const capsule_sim::Pe32Image &image) {
  if (auto rva = image.rva_of(address)) {
    const capsule_sim::PeSection *section = image.section_at(*rva);
    return {address,
            section ? section->name + "+" + capsule_sim::hex(*rva - section->virtual_address)
                    : "headers+" + capsule_sim::hex(*rva),
            true};
  }
  return outside_place(address);
}

CodePlace dispatch_place(uint64_t address, const capsule_sim::DispatchTrace &mapped,
                         const capsule_sim::Layout &layout) {
  if (mapped.execution == capsule_sim::PeimExecution::Relocated) {
    if (address >= layout.shadow && address - layout.shadow < layout.shadow_size)
      return {address, "the Foundation's shadow area+" + capsule_sim::hex(address - layout.shadow), true};
  }
  if (mapped.execution == capsule_sim::PeimExecution::InPlace) {
    for (const capsule_sim::PeimDispatch &peim : mapped.peims) {
      const capsule_sim::FileInfo &file = mapped.contents.volumes[peim.volume].files[peim.file];
      const capsule_sim::SectionInfo *section = file.section(EFI_SECTION_TE);
      if (section == nullptr || !section->image) continue;
      if (auto place = te_place(address, *section->image, mapped.base + section->image->offset))
        return {address, "PEIM " + capsule_sim::guid_text(peim.name) + ", " + *place, true};
    }
  }
  if (mapped.in_read_only_flash(address)) return {address, "the flash, outside the PEIMs' images", true};
  return outside_place(address);
}

void run_image_confined(capsule_sim::Platform &platform, EFI_PEIM_ENTRY_POINT2 entry,
                        const capsule_sim::Pe32Image &image, unsigned time_limit_seconds, RunReport &report,
                        capsule_sim::RunTrace &record) {
  capsule_sim::CodeRange code{image.mapped_address(), image.image_size()};
  capsule_sim::ConfinedRun run = capsule_sim::run_confined(platform, entry, code, time_limit_seconds);
  report.confined = true;
  auto placed = [&](const std::optional<uint64_t> &address) {
    return address ? std::optional<CodePlace>(code_place(*address, image)) : std::nullopt;
  };
  record = std::move(run.record);
  report.record = &record;
  if (run.stop) {
    report.stopped = StoppedRun{*run.stop, placed(run.stop->instruction), placed(run.stop->access), time_limit_seconds};
    return;
  }
  report.result = run.result;
  report.fault_instruction = placed(run.result.fault_instruction);
}


void run_dispatch_confined(capsule_sim::Platform &platform, const capsule_sim::Dispatcher &dispatcher,
                           unsigned time_limit_seconds, RunReport &report, capsule_sim::DispatchTrace &record) {
  capsule_sim::DispatchTrace mapped = dispatcher.map_flash(platform);
  // The PEIMs' code lies in the flash mapped for them, or in the Foundation's shadow area
  // once copied: simulated memory, which the child keeps.
  // A PEIM that was stopped ends the dispatch, as a fault does: the record holds every PEIM's
  // verdict and run up to it.
  record = mapped;
  std::optional<capsule_sim::ConfinedStop> stop = capsule_sim::run_with_confined_peims(
      platform, {}, time_limit_seconds, [&] { dispatcher.run_passes(platform, record); });
  if (!stop) return;
  const capsule_sim::Layout &layout = platform.layout();
  auto placed = [&](const std::optional<uint64_t> &address) {
    return address ? std::optional<CodePlace>(dispatch_place(*address, mapped, layout)) : std::nullopt;
  };
  report.stopped = StoppedRun{*stop, placed(stop->instruction), placed(stop->access), time_limit_seconds};
}

}  // namespace capsule_tool
