// Reading the authenticated variable store of an NV-data volume, and finding a live
// variable in it by name and vendor GUID.
#pragma once

#include "flash/firmware_volume_reader.h"
#include "records/variable_store.h"

struct VARIABLE_STORE {
  FLASH_VIEW Bytes;  // the store's Size bytes, header included
};

struct STORED_VARIABLE {
  FLASH_VIEW Header;
  FLASH_VIEW Name;  // UTF-16, its terminating zero included
  FLASH_VIEW Data;
  const EFI_GUID *VendorGuid;  // in the store, at any alignment
  UINT32 Attributes;
  UINT8 State;
};

// Where the first variable header may lie, an offset in the store.
inline constexpr UINT32 FIRST_VARIABLE_OFFSET = sizeof(VARIABLE_STORE_HEADER);

// The store whose header begins Bytes: signature, format, state and a size inside Bytes.
FLASH_RESULT ReadVariableStore(FLASH_VIEW Bytes, VARIABLE_STORE *Store);

// The store of an NV-data volume, right after its header (HeaderLength bytes in).
FLASH_RESULT ReadVolumeVariableStore(const FIRMWARE_VOLUME *Volume, VARIABLE_STORE *Store);

// The next variable header at or after *Cursor (start at FIRST_VARIABLE_OFFSET), in any
// state; *Cursor then points past its data. FlashEnd at the first header whose StartId is
// not 0x55AA; FlashVariableCutShort for one that does not fit.
FLASH_RESULT NextVariable(const VARIABLE_STORE *Store, UINT32 *Cursor, STORED_VARIABLE *Variable);

// TRUE when a stored name (NameSize bytes) holds its first zero in its last character: only
// such a name is ever matched by a read.
bool VariableNameIsWhole(FLASH_VIEW Name);

// The live copy of Name (zero-ended) from VendorGuid: one in state VAR_ADDED, or else one
// added and in deleted transition. The walk stops where NextVariable stops. FlashNotFound
// when there is none.
FLASH_RESULT FindVariable(const VARIABLE_STORE *Store, const CHAR16 *Name, const EFI_GUID *VendorGuid,
                          STORED_VARIABLE *Variable);
