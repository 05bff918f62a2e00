// Reading the sections of a file: the walk at 4-byte boundaries and the search by type.
#pragma once

#include "flash/flash_view.h"
#include "records/ffs.h"

struct FFS_SECTION {
  FLASH_VIEW Bytes;  // the whole section, header included
  FLASH_VIEW Data;   // what follows the header
  UINT8 Type;
};

// The next section at or after *Cursor in Sections (a file's data; start at 0); *Cursor then
// points past it. FlashEnd after the last.
FLASH_RESULT NextFfsSection(FLASH_VIEW Sections, UINT32 *Cursor, FFS_SECTION *Section);

// The first section of Type among Sections (top level only: encapsulated sections are not
// opened). FlashNotFound when there is none.
FLASH_RESULT FindFfsSection(FLASH_VIEW Sections, UINT8 Type, FFS_SECTION *Section);

// The build number and the UTF-16 version text of a version section; a section too short
// to hold the build number is refused.
FLASH_RESULT ReadVersionSection(const FFS_SECTION *Section, UINT16 *BuildNumber, FLASH_VIEW *Version);
