// Reading one entry of a capsule descriptor list at a 32-bit physical address.
#pragma once

#include "pei/physical_address.h"
#include "records/capsule.h"
#include "records/unaligned.h"

struct DESCRIPTOR_ENTRY {
  UINT64 Length;
  UINT64 Union;
};

// The entry must lie whole below 4 GiB; it may sit at any address that is a multiple of 4.
inline DESCRIPTOR_ENTRY ReadDescriptorEntry(UINT32 Address) {
  const UINT8 *Entry = static_cast<const UINT8 *>(PhysicalAddressToPointer(Address));
  DESCRIPTOR_ENTRY Descriptor;
  Descriptor.Length = ReadUnaligned64(Entry + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Length));
  Descriptor.Union = ReadUnaligned64(Entry + offsetof(EFI_CAPSULE_BLOCK_DESCRIPTOR, Union));
  return Descriptor;
}

inline bool IsEndEntry(const DESCRIPTOR_ENTRY &Descriptor) { return Descriptor.Union == 0; }

// Asked of an entry that is not an end entry.
inline bool IsContinuationEntry(const DESCRIPTOR_ENTRY &Descriptor) { return Descriptor.Length == 0; }

// The address the module follows: the low 32 bits of DataBlock or ContinuationPointer.
inline UINT32 EntryTargetLow32(const DESCRIPTOR_ENTRY &Descriptor) { return Low32Bits(Descriptor.Union); }
