// The bounded byte view every flash reader works on, and the result each returns: what
// is wrong with its input and at which offset. Freestanding: no reader reads outside its
// view, and every range test is written so that it cannot wrap.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"
#include "records/unaligned.h"

// Size bytes at Bytes. Origin is where Bytes[0] lies in the outermost input (a flash image
// or a file given whole), so that every problem names an offset in that input.
struct FLASH_VIEW {
  const UINT8 *Bytes;
  UINT32 Size;
  UINT32 Origin;
};

enum FLASH_PROBLEM : UINT32 {
  FlashOk = 0,
  FlashEnd,       // no further item: the walk is over
  FlashNotFound,  // no item of that kind
  FlashTruncated,
  FlashVolumeBadSignature,
  FlashVolumeBadRevision,
  FlashVolumeBadHeaderLength,
  FlashVolumeBadChecksum,
  FlashVolumeBadLength,
  FlashVolumeBadBlockMap,
  FlashVolumeBadExtHeader,
  FlashFileBadHeaderChecksum,
  FlashFileBadDataChecksum,
  FlashFileBadFixedChecksum,
  FlashFileBadSize,
  FlashFileBadState,
  FlashSectionBadSize,
  FlashSectionOutOfFile,
  FlashDependencyUnknownOpcode,
  FlashDependencyNoEnd,
  FlashDependencyUnderflow,
  FlashDependencyTooDeep,
  FlashDependencyNotOneResult,
  FlashDependencyAfterEnd,
  FlashImageBadDosSignature,
  FlashImageBadPeSignature,
  FlashImageNotPe32,
  FlashImageBadTeSignature,
  FlashImageBadStrippedSize,
  FlashImageSectionOutOfFile,
  FlashImageSectionOutsideImage,
  FlashImageEntryOutside,
  FlashImageDirectoryOutside,
  FlashImageBadRelocationBlock,
  FlashImageRelocationOutside,
  FlashImageBadRelocationType,
  FlashStoreBadSignature,
  FlashStoreBadFormat,
  FlashStoreBadState,
  FlashStoreBadSize,
  FlashVariableCutShort,
  FlashVariableBadName,
  FlashFileBadLargeSize,
  FlashImageSectionsOutOfOrder,
  FlashSectionBadVersion,
  FlashDescriptorBadRegionSection,
  FlashDescriptorRegionOutside,
  FlashDescriptorRegionsOverlap,
};

struct FLASH_RESULT {
  FLASH_PROBLEM Problem;
  UINT32 Offset;  // in the outermost input
  UINT64 Detail;  // the value at fault, whole, where there is one (an opcode, a checksum, a length)
};

inline FLASH_RESULT FlashOkResult() { return {FlashOk, 0, 0}; }

inline FLASH_RESULT FlashFail(FLASH_PROBLEM Problem, UINT32 Offset, UINT64 Detail = 0) {
  return {Problem, Offset, Detail};
}

// A problem that ends a walk (FlashEnd) or a search (FlashNotFound) is no fault of the input.
inline bool FlashFailed(FLASH_RESULT Result) {
  return Result.Problem != FlashOk && Result.Problem != FlashEnd && Result.Problem != FlashNotFound;
}

// True when Length bytes at Offset lie inside View.
inline bool ViewHolds(FLASH_VIEW View, UINT32 Offset, UINT32 Length) {
  return !(Length > View.Size || Offset > View.Size - Length);
}

// The Length bytes at Offset; only to be taken once ViewHolds said so.
inline FLASH_VIEW SubView(FLASH_VIEW View, UINT32 Offset, UINT32 Length) {
  return {View.Bytes + Offset, Length, View.Origin + Offset};
}

inline UINT8 ViewRead8(FLASH_VIEW View, UINT32 Offset) { return View.Bytes[Offset]; }
inline UINT16 ViewRead16(FLASH_VIEW View, UINT32 Offset) { return ReadUnaligned16(View.Bytes + Offset); }
inline UINT32 ViewRead32(FLASH_VIEW View, UINT32 Offset) { return ReadUnaligned32(View.Bytes + Offset); }
inline UINT64 ViewRead64(FLASH_VIEW View, UINT32 Offset) { return ReadUnaligned64(View.Bytes + Offset); }

// The three-byte size field of a file or section header.
inline UINT32 ViewRead24(FLASH_VIEW View, UINT32 Offset) {
  return static_cast<UINT32>(View.Bytes[Offset]) | static_cast<UINT32>(View.Bytes[Offset + 1]) << 8 |
         static_cast<UINT32>(View.Bytes[Offset + 2]) << 16;
}

// TRUE when the 16 bytes at First and Second are equal; either may lie at any alignment.
// The readers' own compare, so that they link nothing of the module.
inline bool FlashGuidEqual(const VOID *First, const VOID *Second) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

// Only once ViewHolds said that 16 bytes lie at Offset.
inline bool ViewGuidIs(FLASH_VIEW View, UINT32 Offset, const EFI_GUID &Guid) {
  return FlashGuidEqual(View.Bytes + Offset, &Guid);
}

// Offset rounded up to a multiple of Alignment (a power of two); FALSE when that would wrap.
inline bool AlignUp(UINT32 Offset, UINT32 Alignment, UINT32 *Aligned) {
  UINT32 Mask = Alignment - 1;
  if (Offset > 0xFFFFFFFFu - Mask) {
    return false;
  }
  *Aligned = (Offset + Mask) & ~Mask;
  return true;
}

// What each problem means, in a few words; never NULL.
const char *FlashProblemText(FLASH_PROBLEM Problem);
