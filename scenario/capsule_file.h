// Laying a capsule file (EFI_CAPSULE_HEADER first, as a capsule tool writes it) into a
// simulated boot, as the runtime would have left it before the reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace capsule_tool {

struct CapsuleLayout {
  uint32_t blocks = 1;   // data blocks the capsule is scattered over
  bool chained = false;  // each descriptor in its own array, joined by continuation entries
  bool via_hob = false;  // published through an existing capsule HOB instead of the variable
  EFI_BOOT_MODE boot_mode = BOOT_ON_FLASH_UPDATE;
  std::optional<EFI_STATUS> handoff = EFI_SUCCESS;
};

inline constexpr uint32_t kCapsuleFileDescriptors = 0x00010000;
inline constexpr uint32_t kCapsuleFileData = 0x00100000;
inline constexpr uint64_t kMaxCapsuleFile = 192ull << 20;

// Throws std::invalid_argument with a message fit for the user.
capsule_tool::Scenario capsule_file_scenario(const std::vector<uint8_t> &capsule, const CapsuleLayout &layout);

}  // namespace capsule_tool
