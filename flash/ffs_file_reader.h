// Reading the FFS files of a volume, one after another, with their checksums and states.
#pragma once

#include "flash/firmware_volume_reader.h"
#include "records/ffs.h"

struct FFS_FILE {
  FLASH_VIEW Bytes;      // the whole file, header included
  FLASH_VIEW Data;       // what follows the header: sections, or raw bytes
  const EFI_GUID *Name;  // in the volume's bytes, at any alignment
  UINT32 HeaderSize;     // 24, or 32 for a large file
  UINT8 Type;
  UINT8 Attributes;
  UINT8 State;      // as written in flash
  UINT8 StateBits;  // as under erase polarity 0: the highest bit set is how far the file got
  BOOLEAN Live;     // header and data valid, not deleted: a file to be used
};

// The next file at or after *Cursor, an offset in the volume (start at Volume->FilesOffset);
// *Cursor then points past it. Files that are deleted or whose data was never completed are
// returned with Live FALSE. FlashEnd at free space or the volume's end.
FLASH_RESULT NextFfsFile(const FIRMWARE_VOLUME *Volume, UINT32 *Cursor, FFS_FILE *File);

// The highest state bit set in Bits (a state as under erase polarity 0): how far a file
// got. 0 when no bit is set.
UINT8 HighestFileState(UINT8 Bits);

// The live file named Name in the volume: the first whose data is valid, or else the last
// one marked for update.
FLASH_RESULT FindFfsFile(const FIRMWARE_VOLUME *Volume, const EFI_GUID *Name, FFS_FILE *File);
