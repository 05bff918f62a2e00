// A simulated boot described as data, the scenario layer's: what lies in memory, in the HOB
// list and in the variable store, which PPIs are installed, which services fail, and the
// application's part (the update variable, the hand-off PPI's answer), which the scenario
// layer gives the host platform (scenario/scenario_platform) through its ordinary interfaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/boot_mode.h"
#include "records/capsule.h"
#include "records/status.h"
#include "sim/platform.h"
#include "sim/run_trace.h"

namespace capsule_tool {

// One EFI_CAPSULE_BLOCK_DESCRIPTOR: Length, then DataBlock or ContinuationPointer.
struct Descriptor {
  uint64_t length = 0;
  uint64_t address = 0;
};

// An EFI_CAPSULE_HEADER followed by a deterministic payload, `size` bytes in all.
struct CapsuleImage {
  EFI_GUID guid = EFI_CAPSULE_GUID;
  uint32_t flags = CAPSULE_FLAGS_PERSIST_ACROSS_RESET;
  uint32_t size = 0x1001;
  std::optional<uint32_t> header_size = std::nullopt;  // default: sizeof(EFI_CAPSULE_HEADER)
  std::optional<uint32_t> image_size = std::nullopt;   // default: size
};

struct MemoryRegion {
  uint64_t address = 0;
  std::variant<std::vector<uint8_t>, std::vector<Descriptor>, CapsuleImage> content = {};
};

struct Scenario {
  EFI_BOOT_MODE boot_mode = BOOT_ON_FLASH_UPDATE;
  std::vector<MemoryRegion> memory = {};
  std::vector<capsule_sim::HobEntry> hobs = {};
  std::optional<std::vector<uint8_t>> variable = std::nullopt;  // "CapsuleUpdateData"; absent: no such variable
  // A file (a flash image, an NV-data volume or a bare store) whose variable store serves
  // the variables not given above, its path as the scenario names it. The tools read it
  // and hand its bytes to Platform::set_variable_store.
  std::optional<std::string> variable_store = std::nullopt;
  bool variable_ppi = true;    // EFI_PEI_READ_ONLY_VARIABLE_PPI, the one the module locates
  bool variable2_ppi = false;  // EFI_PEI_READ_ONLY_VARIABLE2_PPI, the PI standard's, over the same variables
  bool memory_discovered = true;                    // the Foundation stands after permanent memory is installed
  std::optional<EFI_STATUS> handoff = EFI_SUCCESS;  // absent: no hand-off PPI
  std::map<capsule_sim::Service, EFI_STATUS> fail = {};
  bool guarded = false;
};

std::vector<uint8_t> capsule_image_bytes(const CapsuleImage &image);
// The bytes a region puts in memory, whatever form the scenario gave them in.
std::vector<uint8_t> region_bytes(const MemoryRegion &region);
std::vector<uint8_t> descriptor_bytes(const std::vector<Descriptor> &descriptors);
// The 8 little-endian bytes of a "CapsuleUpdateData" value.
std::vector<uint8_t> update_variable(uint64_t first_descriptor);

}  // namespace capsule_tool
