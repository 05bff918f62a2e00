// Writing and deleting variables in the writable unit that holds the variable store, as a
// runtime variable service does, with the space of replaced copies reclaimed. Freestanding,
// for firmware: the chip is reached through a port that programs one byte or erases one
// block, and the unit is read where it is mapped.
//
// The unit is two regions of equal size. One holds the NV-data volume with the store (the
// readers take the first region whose volume and store read); the other is the spare. A
// reclaim writes the store's live variables, the change applied, into the erased spare with
// the volume's signature left erased, programs the signature last (from then on both regions
// read with each variable's old value or its new one), then erases the old region, its first
// block first. When both regions read (a reclaim cut after its last program), the second is
// the one the readers do not take: the next write erases it first.
#pragma once

#include "flash/variable_store_writer.h"

struct VARIABLE_UNIT_PORT {
  VOID *Context;
  // As VARIABLE_WRITE_PORT's, Offset from the unit's first byte.
  UINT8 (*ProgramByte)(VOID *Context, UINT32 Offset, UINT8 Value);
  // Erases the block of BlockSize bytes at Offset (a block boundary of the unit) and returns
  // the chip's status once it is ready, the chip left in read mode.
  UINT8 (*EraseBlock)(VOID *Context, UINT32 Offset);
};

struct VARIABLE_UNIT {
  FLASH_VIEW Bytes;   // the whole unit: two regions of Bytes.Size / 2
  UINT32 BlockSize;   // the chip's erase block; each region a whole number of them
};

// The region the readers take: the first whose NV-data volume lies inside it and whose store
// reads. FlashNotFound when neither does.
FLASH_RESULT ReadUnitStore(const VARIABLE_UNIT *Unit, VARIABLE_STORE *Store, UINT32 *Region);

// Writes Name (zero-ended UTF-16) from VendorGuid with Attributes and DataSize bytes of Data.
// In place, as WriteVariable writes, when the store's end reads and has room and the variable
// has no more than one live copy; otherwise by a reclaim. A store whose end a cut left torn,
// a copy half written, copies an earlier writer left live: all garbage the reclaim drops.
// Refused only for a unit without a store that reads (VariableWriteNoStore), a store too small
// for its live variables and the new copy (VariableWriteNoRoom), a bad name, and the chip.
// Result.Offset is of the new copy's header in the unit.
VARIABLE_WRITE_RESULT WriteUnitVariable(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port,
                                        const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        const UINT8 *Data, UINT32 DataSize);

// Deletes every copy of Name from VendorGuid that a reader could take, the one it takes last,
// so that a cut leaves the variable as it was or gone. Nothing to program when there is none.
VARIABLE_WRITE_RESULT DeleteUnitVariable(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port,
                                         const CHAR16 *Name, const EFI_GUID *VendorGuid);

// Compacts the store to its live variables even when nothing else asks for it.
VARIABLE_WRITE_RESULT ReclaimUnit(const VARIABLE_UNIT *Unit, const VARIABLE_UNIT_PORT *Port);
