// The check of a capsule descriptor list found through the update variable, before anything
// is counted, copied or published from it.
#include "capsule_handoff/capsule_handoff_internal.h"
#include "capsule_handoff/descriptor_entry.h"
#include "capsule_handoff/descriptor_list_rules.h"

namespace {

// What the check's walk finds. Only a fault in the list's structure is reported as a
// status code; a first capsule that does not qualify is rejected without one.
enum LIST_VERDICT { ListAccepted, ListHeaderRejected, ListMalformed };

// Remembers one continuation target of the walk, replaced by the current one each time the
// count of continuation steps reaches a power of two (Brent's cycle test). Stepping over
// data entries only moves forward, so a walk that comes back to an entry must come back
// through a continuation: watching the targets catches every loop within a few rounds of
// it, in constant memory and in steps linear in the length of the walk. Steps never
// overflows: there are only 2^30 places for an entry below 4 GiB.
struct WALK_GUARD {
  UINT32 Saved;
  UINT32 Steps;
};

bool WalkComesBack(WALK_GUARD &Guard, UINT32 Next) {
  if (Next == Guard.Saved) {
    return true;
  }
  Guard.Steps++;
  if ((Guard.Steps & (Guard.Steps - 1)) == 0) {
    Guard.Saved = Next;
  }
  return false;
}

// The first capsule must be one an update across a reset can take: of the EFI_CAPSULE_GUID
// kind or asking to populate the system table, and in both cases asking to persist.
bool FirstCapsuleQualifies(UINT32 Header) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(PhysicalAddressToPointer(Header));
  const EFI_GUID *Guid = reinterpret_cast<const EFI_GUID *>(Bytes + offsetof(EFI_CAPSULE_HEADER, CapsuleGuid));
  UINT32 Flags = ReadUnaligned32(Bytes + offsetof(EFI_CAPSULE_HEADER, Flags));
  if (!FirstCapsuleKindQualifies(IsCapsuleGuid(Guid), Flags)) {
    return false;
  }
  return FirstCapsulePersists(Flags);
}

// A block too short to hold the header bytes read, or a header that would run past 4 GiB,
// is a malformed list, and nothing of it is read.
LIST_VERDICT CheckFirstCapsuleHeader(UINT32 Header, UINT64 Length) {
  if (!FirstBlockHoldsHeader(Length) || !FirstHeaderLiesBelow4GB(Header)) {
    return ListMalformed;
  }
  return FirstCapsuleQualifies(Header) ? ListAccepted : ListHeaderRejected;
}

// Out of line so that its frame is gone by the time a fault is reported: the report is
// the deepest call the module makes.
__attribute__((noinline)) LIST_VERDICT WalkCapsuleBlockList(UINT32 BlockList) {
  bool HeaderChecked = false;
  WALK_GUARD Guard = {BlockList, 0};
  UINT32 Entry = BlockList;
  for (;;) {
    // Only the first entry and continuation targets need the placement test: the step past
    // a data entry is tested on its own, and keeps the alignment.
    if (!EntryIsPlaced(Entry)) {
      return ListMalformed;
    }
    // The walk's first data entry is the first entry of an array, at the list's start or at a
    // continuation's target, so its header is checked here: fewer instructions, with no flag
    // tested at every data entry.
    if (!HeaderChecked) {
      const UINT8 *First = DescriptorEntryAt(Entry);
      UINT64 Target = ReadEntryUnion(First);
      UINT64 Length = Target == 0 ? 0 : ReadEntryLength(First);
      if (Length != 0) {
        HeaderChecked = true;
        LIST_VERDICT Verdict = CheckFirstCapsuleHeader(Low32Bits(Target), Length);
        if (Verdict != ListAccepted) {
          return Verdict;
        }
      }
    }
    UINT64 Target;
    for (;;) {
      const UINT8 *Descriptor = DescriptorEntryAt(Entry);
      Target = ReadEntryUnion(Descriptor);
      if (Target == 0) {
        return ListAccepted;
      }
      UINT64 Length = ReadEntryLength(Descriptor);
      if (Length == 0) {
        break;
      }
      if (DataBlockWraps(Low32Bits(Target), Length)) {
        return ListMalformed;
      }
      // The next entry must lie whole below 4 GiB too, and the step must not wrap to 0.
      if (Entry > LAST_DATA_ENTRY_WITH_NEXT) {
        return ListMalformed;
      }
      Entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
    }
    // A continuation entry.
    Entry = Low32Bits(Target);
    if (WalkComesBack(Guard, Entry)) {
      return ListMalformed;
    }
  }
}

}  // namespace

// One copy for both callers, CompareGuid inline: fewer bytes, as the GUID is compared as immediates, not stored.
__attribute__((noinline)) bool IsCapsuleGuid(const EFI_GUID *Guid) { return CompareGuid(Guid, &EFI_CAPSULE_GUID); }

extern "C" EFI_STATUS EFIAPI CheckCapsuleBlockList(const EFI_PEI_SERVICES **PeiServices, UINT32 BlockList) {
  LIST_VERDICT Verdict = WalkCapsuleBlockList(BlockList);
  if (Verdict == ListAccepted) {
    return EFI_SUCCESS;
  }
  if (Verdict == ListMalformed) {
    (*PeiServices)
        ->ReportStatusCode(PeiServices, EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                           EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR, 0,
                           &EFI_CAPSULE_VENDOR_GUID, nullptr);
  }
  return EFI_VOLUME_CORRUPTED;
}
