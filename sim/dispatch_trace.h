// What a dispatch from flash did, as plain typed data beside the run events: the flash it
// read, each PEIM with its dependency expression and the verdict on it, and for each PEIM
// whose entry was called, how and from where, and what that run did. Only the tools turn
// it into text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/event_stream.h"
#include "sim/flash_contents.h"
#include "sim/guid_and_hex.h"
#include "sim/run_trace.h"

namespace capsule_sim {

// How the Foundation calls a PEIM's entry. A 64-bit process cannot execute IA32 code, so
// there the entry is a host function registered for the file's GUID; a 32-bit process runs
// the TE image itself, in place from read-only flash or copied into RAM and relocated.
enum class PeimExecution : uint8_t {
  Registered = FOUNDATION_EXECUTION_REGISTERED,
  InPlace = FOUNDATION_EXECUTION_IN_PLACE,
  Relocated = FOUNDATION_EXECUTION_RELOCATED,
};

// As the event stream numbers them.
enum class PeimOutcome : uint8_t {
  Ran = FOUNDATION_OUTCOME_RAN,                         // its entry was called
  NeverSatisfied = FOUNDATION_OUTCOME_NEVER_SATISFIED,  // its dependency expression never held
  NoEntry = FOUNDATION_OUTCOME_NO_ENTRY,                // no host entry is registered for its GUID
  NoImage = FOUNDATION_OUTCOME_NO_IMAGE,                // it holds no TE image
  NotIa32 = FOUNDATION_OUTCOME_NOT_IA32,                // its TE image is not for IA32
  NotRebased = FOUNDATION_OUTCOME_NOT_REBASED,  // its TE image was not rebased for where it lies, so it cannot run there
  Stopped = FOUNDATION_OUTCOME_STOPPED,         // an earlier PEIM faulted or was stopped, which ends the dispatch
};

struct PeimRun {
  unsigned pass = 0;  // 1 for the first pass over the files
  PeimExecution execution = PeimExecution::Registered;
  // The TE header and the entry point, in flash or in the copy; none for a host entry.
  std::optional<uint64_t> image_address;
  std::optional<uint64_t> image_base;
  std::optional<uint64_t> entry;
  RunResult result;
  RunTrace record;  // what this PEIM asked of the Foundation
};

struct PeimDispatch {
  size_t volume = 0;  // indices into the contents' volumes and their files
  size_t file = 0;
  EFI_GUID name = {};
  uint64_t address = 0;                                 // of the file in flash
  std::optional<std::vector<DependencyOp>> expression;  // none: no dependency section, so always dispatchable
  bool satisfied = false;                               // at the last evaluation
  std::vector<EFI_GUID> absent;                         // PPIs it pushes that were not installed then
  bool a_priori = false;                                // named by the a priori file
  PeimOutcome outcome = PeimOutcome::NeverSatisfied;
  std::optional<uint64_t> needed_base;  // NotRebased: the base its TE image must have where it lies
  std::optional<PeimRun> run;
};

struct DispatchTrace {
  uint64_t base = 0;  // the flash image's first byte
  FlashContents contents;
  PeimExecution execution = PeimExecution::Registered;
  // Address and length of the flash mapped read-only: each volume that holds a PEIM, in
  // whole pages. The rest of the image is read from the file alone.
  std::vector<std::pair<uint64_t, uint64_t>> read_only;
  std::vector<EFI_GUID> a_priori;   // the a priori file's list, if there is one
  std::vector<PeimDispatch> peims;  // in volume and file order
  std::vector<size_t> order;        // the PEIMs whose entries were called, in call order
  unsigned passes = 0;              // passes over the files, the last finding nothing new

  const PeimDispatch *find(const EFI_GUID &name) const {
    for (const PeimDispatch &peim : peims) {
      if (guids_equal(peim.name, name)) return &peim;
    }
    return nullptr;
  }
  bool in_read_only_flash(uint64_t address) const {
    for (const auto &[start, length] : read_only) {
      if (address >= start && address - start < length) return true;
    }
    return false;
  }
};

}  // namespace capsule_sim
