// Scatters the capsule over page-separated blocks above 1 MiB and describes them with a
// descriptor list at 64 KiB, well away from where the platform keeps its own memory.
#include "scenario/capsule_file.h"

#include <stdexcept>

#include "records/capsule.h"
#include "records/hob.h"

namespace capsule_tool {
namespace {

constexpr uint32_t kPage = 0x1000;
// Each chained array (a data entry and a continuation entry) on its own 0x40 bytes, so
// 4096 of them stay below the data at 1 MiB.
constexpr uint32_t kChainedArrayStride = 0x40;

uint32_t round_up_to_page(uint64_t value) { return static_cast<uint32_t>((value + kPage - 1) / kPage * kPage); }

}  // namespace

capsule_tool::Scenario capsule_file_scenario(const std::vector<uint8_t> &capsule, const CapsuleLayout &layout) {
  if (capsule.size() < sizeof(EFI_CAPSULE_HEADER)) {
    throw std::invalid_argument(std::to_string(capsule.size()) +
                                " bytes is too short for an EFI_CAPSULE_HEADER (28 bytes)");
  }
  if (capsule.size() > kMaxCapsuleFile) throw std::invalid_argument("larger than the 192 MiB the simulator lays out");
  if (layout.blocks == 0 || layout.blocks > capsule.size() || layout.blocks > 4096) {
    throw std::invalid_argument("--blocks must be between 1 and the capsule's size (at most 4096)");
  }
  if (layout.via_hob && (layout.blocks != 1 || layout.chained)) {
    throw std::invalid_argument(
        "a capsule HOB describes one contiguous image: --via-hob takes no --blocks or --chained");
  }

  capsule_tool::Scenario scenario;
  scenario.boot_mode = layout.boot_mode;
  scenario.handoff = layout.handoff;
  if (layout.via_hob) {
    scenario.memory.push_back({kCapsuleFileData, capsule});
    scenario.hobs.push_back({EFI_HOB_TYPE_UEFI_CAPSULE, kCapsuleFileData, capsule.size()});
    return scenario;
  }

  // Blocks of equal size but the last, a free page between each, as a scatter list would be.
  uint64_t block_size = (capsule.size() + layout.blocks - 1) / layout.blocks;
  std::vector<capsule_tool::Descriptor> data;
  uint64_t address = kCapsuleFileData;
  for (uint64_t offset = 0; offset < capsule.size(); offset += block_size) {
    uint64_t length = std::min<uint64_t>(block_size, capsule.size() - offset);
    scenario.memory.push_back(
        {address, std::vector<uint8_t>(capsule.begin() + static_cast<ptrdiff_t>(offset),
                                       capsule.begin() + static_cast<ptrdiff_t>(offset + length))});
    data.push_back({length, address});
    address = round_up_to_page(address + length) + kPage;
  }

  if (!layout.chained) {
    data.push_back({0, 0});
    scenario.memory.insert(scenario.memory.begin(), {kCapsuleFileDescriptors, data});
  } else {
    std::vector<capsule_tool::MemoryRegion> arrays;
    for (size_t i = 0; i < data.size(); ++i) {
      uint32_t here = kCapsuleFileDescriptors + static_cast<uint32_t>(i) * kChainedArrayStride;
      uint64_t next = i + 1 < data.size() ? here + kChainedArrayStride : 0;
      arrays.push_back({here, std::vector<capsule_tool::Descriptor>{data[i], {0, next}}});
    }
    scenario.memory.insert(scenario.memory.begin(), arrays.begin(), arrays.end());
  }
  scenario.variable = capsule_tool::update_variable(kCapsuleFileDescriptors);
  return scenario;
}

}  // namespace capsule_tool
