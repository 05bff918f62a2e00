// What one boot of the emulated-PC test firmware (a test harness, not product) is given: pages
// placed before the guard goes on, and probes run once it is on; checked the way the firmware
// checks them, and written as the file it reads through fw_cfg.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "machine/machine_protocol.h"
#include "scenario/stand_ins.h"

namespace capsule_machine {

inline constexpr uint32_t kPageSize = 4096;
// The flash of the 64 KiB test image.
inline constexpr uint32_t kTestImageFlashBase = 0xFFFF0000;

enum class ProbeKind : uint16_t {
  read = MACHINE_INPUT_READ,    // `value` bytes at `address`
  write = MACHINE_INPUT_WRITE,  // the byte `value` to `address`
  push = MACHINE_INPUT_PUSH,    // one push with the stack pointer at `address`
  hang = MACHINE_INPUT_HANG,    // never returns
  ud2 = MACHINE_INPUT_UD2,      // an invalid opcode
  triple_fault = MACHINE_INPUT_TRIPLE_FAULT,  // a reset by a triple fault
};

struct Probe {
  ProbeKind kind = ProbeKind::read;
  uint32_t address = 0;
  uint32_t value = 0;
};

// The Foundation's part: it dispatches the flash image's PEIMs once the probes are done.
struct FoundationInput {
  uint32_t boot_mode = 0;
  uint32_t ppis = 0;   // MACHINE_PPI_* bits
  uint32_t flags = 0;  // MACHINE_FOUNDATION_* bits
  std::optional<SCENARIO_STAND_INS> stand_ins;
  // The variable that makes a warm boot a flash update: its name and vendor.
  std::optional<std::pair<std::u16string, EFI_GUID>> boot_variable;
  std::vector<MACHINE_INPUT_FAIL_BODY> fails;
  std::vector<MACHINE_INPUT_HOB_BODY> hobs;  // after the PHIT HOB, in order
  // The operating system's half (MACHINE_INPUT_OS_HALF): its whole body, name and value
  // included; empty for none.
  std::vector<uint8_t> os_half;
};

struct MachineInput {
  uint32_t flash_base = kTestImageFlashBase;
  std::map<uint32_t, std::vector<uint8_t>> pages;  // page address -> its 4096 bytes
  std::vector<Probe> probes;
  std::optional<FoundationInput> foundation;

  // Places bytes from `address` on, in as many pages as they touch (the rest of a new page is
  // zero). Returns false, placing nothing, when they would run past 4 GiB.
  bool place(uint32_t address, std::span<const uint8_t> bytes);
};

// The first thing the firmware would refuse, in words ("page 0x0FC00000 lies in ..."), or
// nothing when it would take the input: of the pages, of the probes, of either.
std::optional<std::string> check_pages(const MachineInput &input);
std::optional<std::string> check_probes(const MachineInput &input);
std::optional<std::string> check_input(const MachineInput &input);

// The fw_cfg file: the Foundation's entries (first, so that a boot after a warm reset knows
// before any page that RAM kept the pages' bytes), runs of consecutive pages in address order
// (a run of pages that hold the same bytes, as a large capsule's payload does, as one page),
// then the probes in order.
std::vector<uint8_t> encode_input(const MachineInput &input);

}  // namespace capsule_machine
