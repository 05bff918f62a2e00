// The host's model of what the capsule hand-off module does with a boot: the update
// variable as it decodes it, the first capsule HOB as it finds it, the descriptor list as
// it walks it (model/list_walk.h), and the plain words for why a run ended as it did. The
// report and the fuzz oracle share it; it links neither the module nor any command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/physical_memory.h"
#include "sim/run_trace.h"
#include "scenario/scenario.h"
#include "model/list_walk.h"

namespace capsule_tool {

// The "CapsuleUpdateData" value as the module reads it into its 8-byte buffer: a shorter
// value zero-extended; none when there is no variable or it does not fit.
std::optional<uint64_t> update_variable_value(const std::optional<std::vector<uint8_t>> &variable);

struct CapsuleHob {
  uint32_t address = 0;
  uint64_t base = 0;    // BaseAddress, all 64 bits; the module follows its low 32 bits
  uint64_t length = 0;  // Length, which the module never reads
};

// The first capsule HOB of the list at `hob_list`, found as the module walks it: a HOB
// shorter than its own header ends the walk, as the end HOB does.
std::optional<CapsuleHob> first_capsule_hob(const capsule_sim::PhysicalMemory &memory, uint32_t hob_list);

// What the module will find on a boot, read before it runs.
struct BootModel {
  std::optional<uint64_t> variable;  // the update variable's value
  std::optional<ListWalk> walk;      // the list it names, when its low 32 bits are not zero
  std::optional<CapsuleHob> capsule_hob;
  std::optional<capsule_sim::GuidBytes> capsule_hob_kind;  // the bytes at the HOB's capsule
  std::vector<OwnMemory> own_memory;                       // the platform's, for the words
  bool newer_variable_ppi = false;  // the platform installs EFI_PEI_READ_ONLY_VARIABLE2_PPI
};

// `variable` is the "CapsuleUpdateData" value the platform serves. With
// `open_what_is_read`, every page the module must read to follow the list is made
// accessible first (see walk_list).
BootModel model_boot(capsule_sim::PhysicalMemory &memory, const std::optional<std::vector<uint8_t>> &variable,
                     uint32_t hob_list, bool open_what_is_read = false, std::vector<OwnMemory> own = {});

// "0x12 (BOOT_ON_FLASH_UPDATE)", or the number alone for a mode without a name.
std::string boot_mode_text(EFI_BOOT_MODE mode);

// The capsule kind that 16 bytes name, or "unreadable memory".
std::string kind_text(const std::optional<capsule_sim::GuidBytes> &bytes);

// The kind of access a run's fault was: the machine's own word where it gives one (the
// emulated PC's page-fault error code); else an instruction fetch where the instruction that
// faulted lies at the fault's very address, as a jump into memory that holds no code leaves
// it in the 32-bit process, which has no error code to read (a page code runs from is
// readable there, so only the fetch of that byte can have faulted, or, in code that writes
// its own first byte, a write); else nothing known.
std::optional<capsule_sim::FaultAccess> fault_access(const capsule_sim::RunResult &result);

// The one plain sentence that says why a run ended in an error, or nothing.
std::optional<std::string> explain(const BootModel &boot, const capsule_sim::RunTrace &record,
                                   const capsule_sim::RunResult &result);

}  // namespace capsule_tool
