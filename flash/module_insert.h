// Putting the module's PEIM file into a firmware volume someone else built: into its free
// space, or in place of a pad file whose rest stays a smaller pad file, laid out to run in
// place where the volume lies. Host-side, on top of the freestanding readers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flash/byte_layout.h"
#include "flash/flash_image.h"

namespace flash {

struct inserted_module {
  bytes volume;             // the new volume: the input's size, header and every other file kept
  uint32_t file_offset = 0;  // of the module's file, in the volume
  uint32_t te_offset = 0;    // of its TE header, in the volume
  bool into_pad = false;     // in place of a pad file, not in free space
  uint32_t pad_left = 0;     // the size of the pad file left after it; 0 when none is
};

// The module's file (from the TE image) inserted into `volume`, a whole FFS volume whose
// first byte lies at volume_base. Throws write_error, with the offset and the cause, for a
// volume that does not read, one that already holds a file of the module's GUID, and one
// with no room: free space or a pad file large enough for the file, whose rest is either
// nothing or a pad file of its own.
inserted_module insert_module(const bytes &volume, const bytes &te, uint64_t volume_base);

// A PEIM file as the insert takes it: its name, what the messages call it, its size unplaced,
// and the file laid out to run in place with its header at an address.
struct peim_file {
  EFI_GUID name;
  std::string what;
  size_t size = 0;
  std::function<placed_module(uint64_t address, bool erase_polarity)> place;
};
// Any PEIM file inserted as insert_module inserts the module's.
inserted_module insert_peim_file(const bytes &volume, const peim_file &file, uint64_t volume_base);

}  // namespace flash
