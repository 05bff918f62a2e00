// The tests the list check applies to each entry of a capsule descriptor list and to the
// first capsule's header, each written once: the module's check is built from them, and
// the tools build their walk of a list from them too, so that they name the one test
// that made the module reject it.
#pragma once

#include "records/capsule.h"

// The last address at which an entry lies whole below 4 GiB.
inline constexpr UINT32 LAST_ENTRY_BELOW_4GB = static_cast<UINT32>(SIZE_4GB - sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR));

// Does the entry sit at a multiple of 4? Only that placement is asked for.
constexpr bool EntryIsAligned(UINT32 Entry) { return (Entry & 3) == 0; }

// Does the entry lie whole below 4 GiB?
constexpr bool EntryLiesBelow4GB(UINT32 Entry) { return Entry <= LAST_ENTRY_BELOW_4GB; }

// An entry is read only where it lies whole below 4 GiB and at a multiple of 4.
constexpr bool EntryIsPlaced(UINT32 Entry) { return EntryIsAligned(Entry) && EntryLiesBelow4GB(Entry); }

// The last address of a data entry whose next entry lies whole below 4 GiB too: past it,
// the step past the data entry leaves 4 GiB or wraps to 0. (A constant, not a test, so
// that the module's compiled walk stays as it is.)
inline constexpr UINT32 LAST_DATA_ENTRY_WITH_NEXT =
    static_cast<UINT32>(LAST_ENTRY_BELOW_4GB - sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR));

// Does the data block's end wrap past the top of the 64-bit space? Its address is taken
// through its low 32 bits, so only a Length near 2^64 wraps.
constexpr bool DataBlockWraps(UINT32 DataBlock, UINT64 Length) {
  UINT64 Start = DataBlock;
  return Start + Length < Start;
}

// Is the first data block long enough for the header bytes the check reads?
constexpr bool FirstBlockHoldsHeader(UINT64 Length) { return Length >= CAPSULE_HEADER_BYTES_READ; }

// Do the header bytes the check reads lie whole below 4 GiB?
constexpr bool FirstHeaderLiesBelow4GB(UINT32 Header) { return LiesBelow4GB(Header, CAPSULE_HEADER_BYTES_READ); }

// Is the first capsule of a kind an update across a reset takes: of the EFI_CAPSULE_GUID
// kind, or asking to populate the system table?
constexpr bool FirstCapsuleKindQualifies(bool OfCapsuleGuidKind, UINT32 Flags) {
  return OfCapsuleGuidKind || (Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0;
}

// Does the first capsule ask to persist across the reset?
constexpr bool FirstCapsulePersists(UINT32 Flags) { return (Flags & CAPSULE_FLAGS_PERSIST_ACROSS_RESET) != 0; }
