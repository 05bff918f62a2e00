// The walk over a volume's files that finds its PEIMs and its a priori file.
#include "foundation/volume_peims.h"

#include "flash/ffs_section_reader.h"
#include "records/ffs.h"
#include "records/pei_apriori.h"

namespace {

VOID CopyName(EFI_GUID *To, const EFI_GUID *From) {
  UINT8 *Destination = reinterpret_cast<UINT8 *>(To);
  const UINT8 *Source = reinterpret_cast<const UINT8 *>(From);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) Destination[Index] = Source[Index];
}

// Its name, and the data of its first dependency section, if it has one.
FLASH_RESULT PeimOfFile(const FFS_FILE *File, PEI_FOUNDATION_PEIM *Peim) {
  *Peim = {};
  CopyName(&Peim->Name, File->Name);
  FFS_SECTION Section;
  FLASH_RESULT Found = FindFfsSection(File->Data, EFI_SECTION_PEI_DEPEX, &Section);
  if (FlashFailed(Found)) return Found;
  if (Found.Problem == FlashOk) {
    Peim->HasExpression = TRUE;
    Peim->Expression = Section.Data;
  }
  return FlashOkResult();
}

// The list of names from the a priori file's raw section; none when it has no such section.
VOID APrioriOfFile(const FFS_FILE *File, PEI_FOUNDATION_A_PRIORI *APriori) {
  FFS_SECTION Section;
  if (FindFfsSection(File->Data, EFI_SECTION_RAW, &Section).Problem != FlashOk) return;
  *APriori = {Section.Data.Bytes, Section.Data.Size / static_cast<UINT32>(sizeof(EFI_GUID))};
}

}  // namespace

FLASH_RESULT PeiFoundationFindPeims(const FIRMWARE_VOLUME *Volume, PEI_FOUNDATION_PEIM_FOUND Found, VOID *Context,
                                    PEI_FOUNDATION_A_PRIORI *APriori) {
  UINT32 Cursor = Volume->FilesOffset;
  FFS_FILE File;
  for (UINT32 Index = 0;; Index++) {
    FLASH_RESULT Result = NextFfsFile(Volume, &Cursor, &File);
    if (Result.Problem == FlashEnd) return FlashOkResult();
    if (Result.Problem != FlashOk) return Result;
    if (!File.Live) continue;
    if (File.Type == EFI_FV_FILETYPE_PEIM) {
      PEI_FOUNDATION_PEIM Peim;
      FLASH_RESULT Expression = PeimOfFile(&File, &Peim);
      Found(Context, Index, &File, &Peim, Expression);
    }
    if (APriori->Names == nullptr && FlashGuidEqual(File.Name, &PEI_APRIORI_FILE_NAME_GUID)) {
      APrioriOfFile(&File, APriori);
    }
  }
}
