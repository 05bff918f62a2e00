// The words each flash reader problem is reported with.
#include "flash/flash_view.h"

const char *FlashProblemText(FLASH_PROBLEM Problem) {
  switch (Problem) {
    case FlashOk:
      return "no problem";
    case FlashEnd:
      return "nothing further";
    case FlashNotFound:
      return "not found";
    case FlashTruncated:
      return "cut short: runs past the end of the input";
    case FlashVolumeBadSignature:
      return "no _FVH signature";
    case FlashVolumeBadRevision:
      return "volume header revision is not 2";
    case FlashVolumeBadHeaderLength:
      return "volume HeaderLength is too short, odd or past FvLength";
    case FlashVolumeBadChecksum:
      return "volume header checksum does not sum to zero";
    case FlashVolumeBadLength:
      return "volume FvLength runs past the end of the input";
    case FlashVolumeBadBlockMap:
      return "volume block map is unterminated or does not add up to FvLength";
    case FlashVolumeBadExtHeader:
      return "volume extended header lies outside the volume";
    case FlashFileBadHeaderChecksum:
      return "file header checksum does not sum to zero";
    case FlashFileBadDataChecksum:
      return "file data checksum does not sum to zero";
    case FlashFileBadFixedChecksum:
      return "file checksum is not 0xAA although the checksum attribute is clear";
    case FlashFileBadSize:
      return "file size is smaller than its header or runs past the volume";
    case FlashFileBadState:
      return "file state has no bit set";
    case FlashSectionBadSize:
      return "section size is smaller than its header";
    case FlashSectionOutOfFile:
      return "section runs out of its file";
    case FlashDependencyUnknownOpcode:
      return "dependency expression has an opcode a PEIM may not use";
    case FlashDependencyNoEnd:
      return "dependency expression has no END";
    case FlashDependencyUnderflow:
      return "dependency expression takes more operands than it pushed";
    case FlashDependencyTooDeep:
      return "dependency expression pushes more than 64 operands";
    case FlashDependencyNotOneResult:
      return "dependency expression does not end with exactly one result";
    case FlashDependencyAfterEnd:
      return "dependency expression has bytes after END";
    case FlashImageBadDosSignature:
      return "no MZ signature";
    case FlashImageBadPeSignature:
      return "no PE signature";
    case FlashImageNotPe32:
      return "optional header is not that of a PE32 image";
    case FlashImageBadTeSignature:
      return "no VZ signature";
    case FlashImageBadStrippedSize:
      return "TE StrippedSize is smaller than the TE header";
    case FlashImageSectionOutOfFile:
      return "image section's raw data runs past the end of the file";
    case FlashImageSectionOutsideImage:
      return "image section runs past SizeOfImage";
    case FlashImageEntryOutside:
      return "entry point lies outside the image's sections";
    case FlashImageDirectoryOutside:
      return "directory lies outside the image's sections";
    case FlashImageBadRelocationBlock:
      return "base relocation block size is too small, odd or past its directory";
    case FlashImageRelocationOutside:
      return "base relocation outside the image";
    case FlashImageBadRelocationType:
      return "base relocation of a type other than HIGHLOW or ABSOLUTE";
    case FlashStoreBadSignature:
      return "variable store signature is not the authenticated variable GUID";
    case FlashStoreBadFormat:
      return "variable store is not formatted (0x5A)";
    case FlashStoreBadState:
      return "variable store is not healthy (0xFE)";
    case FlashStoreBadSize:
      return "variable store size is smaller than its header or runs past the end";
    case FlashVariableCutShort:
      return "variable header, name or data runs past the end of the store";
    case FlashVariableBadName:
      return "variable name size is odd or zero";
    case FlashFileBadLargeSize:
      return "large file's 24-bit Size is not zero";
    case FlashImageSectionsOutOfOrder:
      return "image sections do not follow one another in VirtualAddress without overlapping";
    case FlashSectionBadVersion:
      return "version section is too short to hold its build number";
    case FlashDescriptorBadRegionSection:
      return "flash descriptor's region section (FRBA) lies outside the image";
    case FlashDescriptorRegionOutside:
      return "flash region lies outside the image";
    case FlashDescriptorRegionsOverlap:
      return "flash region overlaps an earlier one";
  }
  return "unknown problem";
}
