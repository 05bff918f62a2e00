// Finding the PEIMs of a firmware volume, once for every port: each live PEIM file in the
// volume's order, with its name and the data of its dependency section as the dispatcher
// takes them, and the names the volume's a priori file lists. Freestanding: the emulated PC's
// test firmware walks the flash in place with it, and the host over the image it read.
#pragma once

#include "flash/ffs_file_reader.h"
#include "flash/firmware_volume_reader.h"
#include "foundation/dispatcher.h"

// A PEIM file found: Index counts every file of the volume from 0, as NextFfsFile walks them;
// Peim holds its name and expression, the dispatcher's fields cleared. Expression says
// whether its dependency section read: when it did not, Peim has no expression, and what
// that means is the caller's.
typedef VOID (*PEI_FOUNDATION_PEIM_FOUND)(VOID *Context, UINT32 Index, const FFS_FILE *File,
                                          const PEI_FOUNDATION_PEIM *Peim, FLASH_RESULT Expression);

// The a priori file's list of names, in the volume's bytes at any alignment; Count 0 for none.
struct PEI_FOUNDATION_A_PRIORI {
  const UINT8 *Names;
  UINT32 Count;
};

// Walks the files of Volume, an FFS volume, handing each live PEIM file to Found, and setting
// *APriori from the first live a priori file with a raw section unless it holds a list
// already (of an earlier volume). Stops at the first file that does not read and returns
// why; FlashOk at the volume's end.
FLASH_RESULT PeiFoundationFindPeims(const FIRMWARE_VOLUME *Volume, PEI_FOUNDATION_PEIM_FOUND Found, VOID *Context,
                                    PEI_FOUNDATION_A_PRIORI *APriori);
