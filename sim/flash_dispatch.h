// The PEI dispatcher of the host Foundation: it finds the volumes of a flash image, walks
// their files, and calls the entry of each PEIM whose dependency expression the installed
// PPIs satisfy, once, pass after pass until no further PEIM becomes dispatchable. It knows
// no PEIM by name: a host entry runs only for the file GUID it was registered for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "pei/pei_services.h"
#include "sim/dispatch_trace.h"
#include "sim/flash_contents.h"
#include "sim/platform.h"

namespace capsule_sim {

// In-place and relocated runs execute IA32 code, which only a 32-bit process can.
constexpr bool kRunsIa32 = sizeof(void *) == 4;

// A flash that cannot be dispatched as asked in this process: a volume whose PEIMs would run
// in place in the last 8 KiB below 4 GiB, which a 32-bit process cannot map.
struct FlashNotMappable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using RegisteredEntry = std::pair<EFI_GUID, EFI_PEIM_ENTRY_POINT2>;

class Dispatcher {
 public:
  // Reads and checks the whole image before anything is set up: throws FlashInputError
  // for a damaged one, std::invalid_argument for a base where it cannot lie (off a page
  // boundary, or not below 4 GiB) or an execution this process cannot do.
  Dispatcher(std::vector<uint8_t> flash, uint64_t base, PeimExecution execution);

  // The entry a Registered dispatch calls for the file named `file`.
  void register_entry(const EFI_GUID &file, EFI_PEIM_ENTRY_POINT2 entry);

  const FlashContents &contents() const { return contents_; }
  const std::vector<uint8_t> &bytes() const { return flash_; }
  uint64_t base() const { return base_; }
  // Whether the PEIMs' own code runs (in place or relocated), rather than registered host entries.
  bool runs_images() const { return execution_ != PeimExecution::Registered; }

  // Maps the volumes that hold PEIMs into the platform's memory, read-only, and
  // dispatches; throws std::runtime_error when the flash cannot be mapped there. A fault
  // in a PEIM ends the dispatch.
  DispatchTrace dispatch(Platform &platform) const;
  // The same in two steps, so that the flash is mapped before the dispatch is handed to
  // another process (a confined child, which cannot start afresh when a page is taken).
  DispatchTrace map_flash(Platform &platform) const;
  void run_passes(Platform &platform, DispatchTrace &record) const;

 private:
  std::vector<uint8_t> flash_;
  FlashContents contents_;
  uint64_t base_;
  PeimExecution execution_;
  std::vector<RegisteredEntry> entries_;
};

// Throws std::invalid_argument when an image of `size` bytes cannot lie at `base`: off a
// page boundary, or not below 4 GiB.
void check_flash_base(uint64_t base, uint64_t size);

// The base at which an image of `size` bytes ends at 4 GiB, where firmware flash lies.
inline uint64_t flash_base_ending_at_4gib(uint64_t size) { return 0x100000000ull - size; }

}  // namespace capsule_sim
