// Reading one entry of a capsule descriptor list at a 32-bit physical address. The two
// fields are read apart, in the order the walk's rules use them: Union first, and Length
// only of an entry that is not an end entry, whose Length counts for nothing. So every
// build reads the same bytes, whatever its compiler would load ahead.
#pragma once

#include "pei/physical_address.h"
#include "records/capsule.h"
#include "records/unaligned.h"

// The entry at Address, which must lie whole below 4 GiB; it may sit at any address that is
// a multiple of 4. One conversion per entry: a host build's is a call.
inline const UINT8 *DescriptorEntryAt(UINT32 Address) {
  return static_cast<const UINT8 *>(PhysicalAddressToPointer(Address));
}

inline UINT64 ReadEntryUnion(const UINT8 *Entry) {
  return ReadUnaligned64(Entry + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Union));
}

// Read only of an entry whose Union is not zero.
inline UINT64 ReadEntryLength(const UINT8 *Entry) {
  return ReadUnaligned64(Entry + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Length));
}
