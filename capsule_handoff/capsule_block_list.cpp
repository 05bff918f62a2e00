// The two walks of a capsule descriptor list found through the update variable: the check,
// before anything is counted, copied or published from it, and the count of a list that
// passed the check.
#include "capsule_handoff/capsule_handoff_internal.h"
#include "capsule_handoff/descriptor_entry.h"

namespace {

// Remembers one continuation target of the walk and how far the walk has gone since
// (Brent's cycle test). Stepping over data entries only moves forward, so a walk that
// comes back to an entry must come back through a continuation: watching the targets
// catches every loop within a few rounds of it, in constant memory and in steps linear
// in the length of the walk. Power never overflows: there are only 2^30 places for an
// entry below 4 GiB.
struct WALK_GUARD {
  UINT32 Saved;
  UINT32 Power;
  UINT32 Steps;
};

bool WalkComesBack(WALK_GUARD &Guard, UINT32 Next) {
  if (Next == Guard.Saved) {
    return true;
  }
  Guard.Steps++;
  if (Guard.Steps == Guard.Power) {
    Guard.Saved = Next;
    Guard.Power <<= 1;
    Guard.Steps = 0;
  }
  return false;
}

EFI_STATUS ReportCorruptedList(const EFI_PEI_SERVICES **PeiServices) {
  (*PeiServices)
      ->ReportStatusCode(PeiServices, EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                         EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR, 0,
                         &EFI_CAPSULE_VENDOR_GUID, nullptr);
  return EFI_VOLUME_CORRUPTED;
}

// The last address at which an entry lies whole below 4 GiB.
constexpr UINT32 LAST_ENTRY_BELOW_4GB = static_cast<UINT32>(SIZE_4GB - sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR));

// An entry is read only where it lies whole below 4 GiB and at a multiple of 4.
bool EntryIsPlaced(UINT32 Entry) { return (Entry & 3) == 0 && Entry <= LAST_ENTRY_BELOW_4GB; }

bool DataBlockWraps(const DESCRIPTOR_ENTRY &Descriptor) {
  UINT64 Start = EntryTargetLow32(Descriptor);
  return Start + Descriptor.Length < Start;
}

// The first capsule must be one an update across a reset can take. A block too short to
// hold the header bytes read here, or a header that would run past 4 GiB, is a malformed
// list, and nothing of it is read.
EFI_STATUS CheckFirstCapsuleHeader(const EFI_PEI_SERVICES **PeiServices, const DESCRIPTOR_ENTRY &Descriptor) {
  UINT32 Header = EntryTargetLow32(Descriptor);
  if (Descriptor.Length < CAPSULE_HEADER_BYTES_READ || !LiesBelow4GB(Header, CAPSULE_HEADER_BYTES_READ)) {
    return ReportCorruptedList(PeiServices);
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(PhysicalAddressToPointer(Header));
  const EFI_GUID *Guid = reinterpret_cast<const EFI_GUID *>(Bytes + offsetof(EFI_CAPSULE_HEADER, CapsuleGuid));
  UINT32 Flags = ReadUnaligned32(Bytes + offsetof(EFI_CAPSULE_HEADER, Flags));
  if (!CompareGuid(Guid, &EFI_CAPSULE_GUID) && (Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  if ((Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CheckCapsuleBlockList(const EFI_PEI_SERVICES **PeiServices, UINT32 BlockList) {
  // Only the first entry and continuation targets need the placement test: the step past a
  // data entry is tested on its own, and keeps the alignment.
  UINT32 Entry = BlockList;
  if (!EntryIsPlaced(Entry)) {
    return ReportCorruptedList(PeiServices);
  }
  bool FirstDataEntry = true;
  WALK_GUARD Guard = {Entry, 1, 0};
  for (;;) {
    DESCRIPTOR_ENTRY Descriptor = ReadDescriptorEntry(Entry);
    if (IsEndEntry(Descriptor)) {
      return EFI_SUCCESS;
    }
    if (IsContinuationEntry(Descriptor)) {
      Entry = EntryTargetLow32(Descriptor);
      if (!EntryIsPlaced(Entry) || WalkComesBack(Guard, Entry)) {
        return ReportCorruptedList(PeiServices);
      }
      continue;
    }
    if (FirstDataEntry) {
      FirstDataEntry = false;
      EFI_STATUS Status = CheckFirstCapsuleHeader(PeiServices, Descriptor);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // The next entry must lie whole below 4 GiB too, and the step must not wrap to 0.
    if (DataBlockWraps(Descriptor) || Entry > LAST_ENTRY_BELOW_4GB - sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR)) {
      return ReportCorruptedList(PeiServices);
    }
    Entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
}

// Counts the data entries of a list that passed the check, so the walk ends and no entry
// runs past 4 GiB. Only a capsule in exactly one data block, which can be copied whole
// inside the 32-bit address space, is taken up. Kept out of line so that its 64-bit locals
// take no room in the entry's frame while the list is checked: that frame lies under the
// deepest call the module makes.
__attribute__((noinline)) EFI_STATUS FindSingleDataBlock(UINT32 BlockList, SINGLE_DATA_BLOCK &Block) {
  UINT32 DataEntries = 0;
  UINT32 TotalLength = 0;
  UINT32 DataEntry = 0;
  UINT32 Entry = BlockList;
  for (;;) {
    DESCRIPTOR_ENTRY Descriptor = ReadDescriptorEntry(Entry);
    if (IsEndEntry(Descriptor)) {
      break;
    }
    if (IsContinuationEntry(Descriptor)) {
      Entry = EntryTargetLow32(Descriptor);
      continue;
    }
    DataEntries++;
    TotalLength += Low32Bits(Descriptor.Length);
    DataEntry = Entry;
    Entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
  if (TotalLength == 0 || DataEntries != 1) {
    return EFI_NOT_FOUND;
  }
  DESCRIPTOR_ENTRY Data = ReadDescriptorEntry(DataEntry);
  if (!LiesBelow4GB(EntryTargetLow32(Data), Data.Length)) {
    return EFI_NOT_FOUND;
  }
  Block.Address = EntryTargetLow32(Data);
  Block.Length = TotalLength;
  return EFI_SUCCESS;
}
