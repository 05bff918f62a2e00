// The descriptor list as the module walks it, for the report: each entry seen, and the
// first thing that makes the module reject the list or decline to take its capsule up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/guid.h"
#include "sim/physical_memory.h"

namespace capsule_tool {

enum class EntryKind { Data, Continuation, End };

enum class Verdict {
  Accepted,        // the walk reaches an end entry
  Corrupted,       // a fault in the list's structure, reported with a status code
  HeaderRejected,  // the first capsule's header does not qualify
  Unknown,         // the walk read where nothing lies, or was stopped
};

struct WalkEntry {
  uint64_t address = 0;
  EntryKind kind = EntryKind::End;
  uint64_t length = 0;
  uint64_t target = 0;  // DataBlock or ContinuationPointer, all 64 bits
  // False for an end entry whose Length lies where nothing was placed: the module never
  // reads an end entry's Length, and the walk does not need it either.
  bool length_read = true;
};

struct FirstHeader {
  uint32_t address = 0;
  EFI_GUID guid = {};
  uint32_t flags = 0;
};

struct ListWalk {
  uint32_t start = 0;
  std::vector<WalkEntry> entries;  // the first kMaxShown entries
  uint64_t entries_seen = 0;
  uint64_t data_blocks = 0;
  uint32_t total_length = 0;             // low 32 bits of the data lengths, summed modulo 2^32
  std::optional<WalkEntry> single_data;  // the data entry when there is exactly one
  std::optional<FirstHeader> first_header;
  // Capsules the data blocks hold, told by their headers: each capsule's CapsuleImageSize
  // ending at a block's end and a capsule header beginning the next block. 0 when the blocks
  // do not show that (a header that cannot be read without touching what the module does
  // not read, or a capsule that ends inside a block).
  uint64_t capsules = 0;
  uint64_t capsule_left = 0;  // bytes of the current capsule not yet in a block
  Verdict verdict = Verdict::Accepted;
  // Why the list is rejected, in plain words, when the walk finds a fault in it.
  std::optional<std::string> fault;
};

inline constexpr size_t kMaxShown = 64;

// Memory the platform keeps for itself: a read of it where the scenario placed nothing is
// named by what lies there, apart from a read of memory nothing holds.
struct OwnMemory {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string what;  // "the test firmware's own memory"
  std::string note;  // after the words, when not empty: ", which ..."
};

// "where nothing was placed", or "in <what> (<first>-<last>), where the scenario placed
// nothing" for an address in one of `own`.
std::string unplaced_text(uint64_t address, const std::vector<OwnMemory> &own);

// With `open_what_is_read`, each entry and header is made accessible before it is read, so
// that in guarded memory a correct module can read exactly what this walk read.
ListWalk walk_list(capsule_sim::PhysicalMemory &memory, uint32_t start, bool open_what_is_read = false,
                   const std::vector<OwnMemory> &own = {});

// Why a list that passed the check is not taken up, or nothing when its one data block is.
std::optional<std::string> why_not_taken_up(const ListWalk &walk);

}  // namespace capsule_tool
