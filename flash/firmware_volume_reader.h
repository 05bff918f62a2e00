// Reading firmware volumes: the header of one volume, and the walk over the volumes of a
// flash image.
#pragma once

#include "flash/flash_view.h"
#include "records/firmware_volume.h"

struct FIRMWARE_VOLUME {
  FLASH_VIEW Bytes;                // the whole volume, FvLength bytes
  const EFI_GUID *FileSystemGuid;  // in the volume's bytes, at any alignment
  const EFI_GUID *FvName;          // from the extended header, or NULL
  UINT32 Attributes;
  UINT32 HeaderLength;
  UINT32 BlockSize;    // of the block map's first entry
  UINT32 NumBlocks;    // over all entries
  UINT32 FilesOffset;  // where the first file, or the variable store, begins
  UINT8 ErasedByte;    // 0xFF under erase polarity 1
  BOOLEAN HoldsFfs;    // the second or third FFS file system
  BOOLEAN LargeFiles;  // the third: files may carry an extended size
};

// The volume whose header lies at Offset in Image.
FLASH_RESULT ReadFirmwareVolume(FLASH_VIEW Image, UINT32 Offset, FIRMWARE_VOLUME *Volume);

// The next volume at or after *Cursor (start at 0), searched at 8-byte steps; *Cursor then
// points past it, or past the signature of a volume whose header is damaged. FlashEnd when
// no further volume lies in Image.
FLASH_RESULT NextFirmwareVolume(FLASH_VIEW Image, UINT32 *Cursor, FIRMWARE_VOLUME *Volume);

// The offset, at or after From and at any byte, of the next header whose _FVH signature lies
// in Image: a volume found where a walk at 8-byte steps would miss it, or a stray signature
// the caller then reads as a volume or names. FALSE when there is none.
bool FindFirmwareVolumeSignature(FLASH_VIEW Image, UINT32 From, UINT32 *Offset);

// TRUE when the header at Offset lies whole in Image and sums to zero, whatever its FvLength
// says: a volume's own header, so that a volume running past the end of Image is a file cut
// short and not a stray signature.
bool FirmwareVolumeHeaderSums(FLASH_VIEW Image, UINT32 Offset);
