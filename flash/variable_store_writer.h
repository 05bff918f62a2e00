// Writing one variable into an authenticated variable store in flash, in the order that keeps
// the old value or the new one readable after a cut at any byte. Freestanding, for firmware:
// the chip is reached through a port that programs one byte and answers with its status, and
// the store is read where it is mapped. Space is never reclaimed here: a store whose erased
// tail cannot take the new copy is refused.
#pragma once

#include "flash/variable_store_reader.h"

// The status a chip of the Intel/Sharp command set reads back once a program is over.
inline constexpr UINT8 FLASH_STATUS_READY = 0x80;
inline constexpr UINT8 FLASH_STATUS_PROGRAM_ERROR = 0x10;
// Ready with a program error: what a read-only (locked) unit answers.
inline constexpr UINT8 FLASH_STATUS_READ_ONLY = FLASH_STATUS_READY | FLASH_STATUS_PROGRAM_ERROR;

struct VARIABLE_WRITE_PORT {
  VOID *Context;
  // Programs Value into the byte at Offset (from the store's first byte) and returns the
  // chip's status once it is ready, the chip left in read mode. Flash only clears bits:
  // the writer asks for no bit to go from 0 to 1.
  UINT8 (*ProgramByte)(VOID *Context, UINT32 Offset, UINT8 Value);
};

enum VARIABLE_WRITE_STATUS : UINT32 {
  VariableWritten = 0,
  VariableWriteBadName,         // a name that is empty or longer than the store could hold
  VariableWriteNoRoom,          // the erased tail of the store cannot hold the new copy
  VariableWriteTornTail,        // the store ends in a header that does not read: no tail to write after
  VariableWriteNeedsErase,      // a byte would need a bit to go from 0 back to 1
  VariableWriteReadOnly,        // the chip answered 0x90: the unit does not take programs
  VariableWriteProgramFailed,   // the chip answered any other status than ready
};

struct VARIABLE_WRITE_RESULT {
  VARIABLE_WRITE_STATUS Status;
  UINT32 Offset;      // of the byte at fault, or of the new copy's header once written
  UINT8 ChipStatus;   // the status the chip answered, for the last two refusals
  UINT32 Programs;    // program operations the port was asked for
};

// Writes Name (zero-ended UTF-16) from VendorGuid with Attributes and DataSize bytes of Data:
// the live copy, if there is one, marked in deleted transition; the new header with its
// State erased; State header-valid; name and data; State added; the old copy deleted. A copy
// left in deleted transition beside a live one (an update cut before its end) is marked
// deleted first. Every byte is checked before the first program, so a refusal other than a
// program that fails changes nothing.
VARIABLE_WRITE_RESULT WriteVariable(const VARIABLE_STORE *Store, const VARIABLE_WRITE_PORT *Port,
                                    const CHAR16 *Name, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                    const UINT8 *Data, UINT32 DataSize);

// What each status means, in a few words; never NULL.
const char *VariableWriteStatusText(VARIABLE_WRITE_STATUS Status);
