// Walks a descriptor list by the module's rules, on the host, with a record of every entry
// visited so that a loop can be named by the entry it comes back to. Each test of an entry
// or of the first header is the module's own (capsule_handoff/descriptor_list_rules.h);
// the order they are applied in is held to the module's by the tests.
#include "model/list_walk.h"

#include <cstring>
#include <unordered_set>

#include "capsule_handoff/descriptor_list_rules.h"
#include "records/capsule.h"
#include "report/names.h"
#include "scenario/application_names.h"

namespace capsule_tool {
namespace {

using capsule_sim::hex;
using capsule_sim::hex32;

constexpr uint64_t kMaxSteps = 1ull << 26;

bool readable(capsule_sim::PhysicalMemory &memory, uint64_t address, uint64_t length, bool open_what_is_read) {
  if (open_what_is_read && !memory.is_accessible(address, length)) memory.make_accessible(address, length);
  return memory.is_accessible(address, length);
}

// Sets the verdict of a first header that fails, and says why.
std::optional<std::string> check_first_header(capsule_sim::PhysicalMemory &memory, ListWalk &walk,
                                              const WalkEntry &entry, bool open_what_is_read,
                                              const std::vector<OwnMemory> &own) {
  auto header = static_cast<uint32_t>(entry.target);
  walk.verdict = Verdict::Corrupted;
  if (!FirstBlockHoldsHeader(entry.length)) {
    return "the first data block at " + hex32(header) + " is " + hex(entry.length) +
           " bytes long, too short for the 24 capsule header bytes that are checked";
  }
  if (!FirstHeaderLiesBelow4GB(header)) {
    return "the first capsule header at " + hex32(header) + " would run past 4 GiB";
  }
  if (!readable(memory, header, CAPSULE_HEADER_BYTES_READ, open_what_is_read)) {
    walk.verdict = Verdict::Unknown;
    return "the first capsule header at " + hex32(header) + " lies " + unplaced_text(header, own);
  }
  walk.verdict = Verdict::HeaderRejected;
  FirstHeader first{header, {}, 0};
  std::memcpy(&first.guid, memory.pointer(header), sizeof first.guid);
  std::memcpy(&first.flags, memory.pointer(header) + offsetof(EFI_CAPSULE_HEADER, Flags), sizeof first.flags);
  walk.first_header = first;
  bool capsule_kind = capsule_sim::guids_equal(first.guid, EFI_CAPSULE_GUID);
  if (!FirstCapsuleKindQualifies(capsule_kind, first.flags)) {
    return "the first capsule (" + capsule_tool::guid_display(first.guid) + ", flags " + hex32(first.flags) +
           ") is not of the EFI_CAPSULE_GUID kind and does not ask to populate the system table";
  }
  if (!FirstCapsulePersists(first.flags)) {
    return "the first capsule's flags " + hex32(first.flags) + " lack CAPSULE_FLAGS_PERSIST_ACROSS_RESET";
  }
  walk.verdict = Verdict::Accepted;
  return std::nullopt;
}

// Counts the capsules the blocks hold, block by block; reads only what is placed and open
// already, so that a guarded run's memory is left as the module finds it.
void count_capsules(capsule_sim::PhysicalMemory &memory, ListWalk &walk, const WalkEntry &entry) {
  bool counting = walk.data_blocks == 1 || walk.capsules != 0;
  if (!counting) return;
  if (walk.capsule_left == 0) {
    auto header = static_cast<uint32_t>(entry.target);
    if (entry.length < sizeof(EFI_CAPSULE_HEADER) || !LiesBelow4GB(header, sizeof(EFI_CAPSULE_HEADER)) ||
        !memory.is_accessible(header, sizeof(EFI_CAPSULE_HEADER))) {
      walk.capsules = 0;
      return;
    }
    EFI_CAPSULE_HEADER read;
    std::memcpy(&read, memory.pointer(header), sizeof read);
    if (read.HeaderSize < sizeof(EFI_CAPSULE_HEADER) || read.CapsuleImageSize < read.HeaderSize) {
      walk.capsules = 0;
      return;
    }
    ++walk.capsules;
    walk.capsule_left = read.CapsuleImageSize;
  }
  if (entry.length > walk.capsule_left) {
    walk.capsules = 0;  // a capsule ends inside this block
    return;
  }
  walk.capsule_left -= entry.length;
}

}  // namespace

std::string unplaced_text(uint64_t address, const std::vector<OwnMemory> &own) {
  for (const OwnMemory &area : own) {
    if (address < area.start || address - area.start >= area.length) continue;
    return "in " + area.what + " (" + hex32(area.start) + "-" + hex32(area.start + area.length - 1) +
           "), where the scenario placed nothing" + area.note;
  }
  return "where nothing was placed";
}

ListWalk walk_list(capsule_sim::PhysicalMemory &memory, uint32_t start, bool open_what_is_read,
                   const std::vector<OwnMemory> &own) {
  ListWalk walk;
  walk.start = start;
  std::unordered_set<uint64_t> visited;
  uint32_t address = start;
  bool first_data = true;
  auto stop = [&walk](Verdict verdict, std::string why) {
    walk.verdict = verdict;
    walk.fault = std::move(why);
    return walk;
  };
  for (uint64_t step = 0; step < kMaxSteps; ++step) {
    if (!EntryIsAligned(address)) {
      return stop(Verdict::Corrupted, "the descriptor entry at " + hex32(address) + " is not at a multiple of 4");
    }
    if (!EntryLiesBelow4GB(address)) {
      return stop(Verdict::Corrupted, "the descriptor entry at " + hex32(address) + " does not lie whole below 4 GiB");
    }
    if (!visited.insert(address).second) {
      return stop(Verdict::Corrupted,
                  "the walk comes back to the entry at " + hex32(address) + ": the list never ends");
    }
    // The module reads Union first, and Length only of an entry that is not an end entry.
    uint64_t union_at = address + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Union);
    uint64_t length_at = address + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Length);
    if (!readable(memory, union_at, sizeof(uint64_t), open_what_is_read)) {
      return stop(Verdict::Unknown, "the descriptor entry at " + hex32(address) + " lies " + unplaced_text(address, own));
    }
    WalkEntry entry{address, EntryKind::End, 0, 0};
    std::memcpy(&entry.target, memory.pointer(static_cast<uint32_t>(union_at)), sizeof entry.target);
    if (entry.target == 0) {
      // Shown when it was placed, for the note that it counts for nothing; never opened.
      entry.length_read = memory.is_accessible(length_at, sizeof(uint64_t));
      if (entry.length_read) std::memcpy(&entry.length, memory.pointer(static_cast<uint32_t>(length_at)), 8);
      ++walk.entries_seen;
      if (walk.entries.size() < kMaxShown) walk.entries.push_back(entry);
      return walk;
    }
    if (!readable(memory, length_at, sizeof(uint64_t), open_what_is_read)) {
      return stop(Verdict::Unknown, "the descriptor entry at " + hex32(address) + " lies " + unplaced_text(address, own));
    }
    std::memcpy(&entry.length, memory.pointer(static_cast<uint32_t>(length_at)), sizeof entry.length);
    entry.kind = entry.length == 0 ? EntryKind::Continuation : EntryKind::Data;
    ++walk.entries_seen;
    if (walk.entries.size() < kMaxShown) walk.entries.push_back(entry);
    if (entry.kind == EntryKind::Continuation) {
      address = static_cast<uint32_t>(entry.target);
      continue;
    }
    ++walk.data_blocks;
    walk.total_length += static_cast<uint32_t>(entry.length);
    walk.single_data = walk.data_blocks == 1 ? std::optional(entry) : std::nullopt;
    count_capsules(memory, walk, entry);
    if (first_data) {
      first_data = false;
      if (auto why = check_first_header(memory, walk, entry, open_what_is_read, own)) {
        walk.fault = why;
        return walk;
      }
    }
    auto block = static_cast<uint32_t>(entry.target);
    if (DataBlockWraps(block, entry.length)) {
      return stop(Verdict::Corrupted, "the data block at " + hex32(block) + " of length " + hex(entry.length) +
                                          " wraps past the top of the 64-bit address space");
    }
    if (address > LAST_DATA_ENTRY_WITH_NEXT) {
      return stop(Verdict::Corrupted,
                  "the entry after the data entry at " + hex32(address) + " would not lie whole below 4 GiB");
    }
    address += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
  return stop(Verdict::Unknown, "the walk was stopped after " + std::to_string(kMaxSteps) + " entries");
}

std::optional<std::string> why_not_taken_up(const ListWalk &walk) {
  if (walk.data_blocks == 0) return "the list holds no data block";
  if (walk.data_blocks != 1 && walk.capsules > 1 && walk.capsule_left == 0) {
    return "the list holds " + std::to_string(walk.capsules) + " capsules in " + std::to_string(walk.data_blocks) +
           " data blocks (each capsule's CapsuleImageSize ends at its block's end, and a capsule header begins "
           "the next block); only a single-block capsule, alone in its list, is taken up";
  }
  if (walk.data_blocks != 1) {
    return "the capsule spans " + std::to_string(walk.data_blocks) +
           " data blocks; only a single-block capsule is taken up";
  }
  if (walk.total_length == 0) {
    return "the data block's length " + hex(walk.single_data->length) + " is 0 in its low 32 bits";
  }
  uint64_t block = static_cast<uint32_t>(walk.single_data->target);
  if (!LiesBelow4GB(block, walk.single_data->length)) {
    return "the data block at " + hex32(block) + " of length " + hex(walk.single_data->length) +
           " cannot be copied whole below 4 GiB";
  }
  return std::nullopt;
}

}  // namespace capsule_tool
