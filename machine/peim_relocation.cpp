// A TE image copied into RAM and relocated for the copy's address: the layout the host
// platform's shadowing gives, so that the same PEIM runs at the same addresses on both.
#include "machine/peim_relocation.h"

#include "foundation/foundation.h"
#include "records/unaligned.h"

namespace {

UINT32 RoundUpToPage(UINT32 Length) { return (Length + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

UINT8 *At(UINT32 Address) { return reinterpret_cast<UINT8 *>(Address); }

// The bytes the copy spans: the whole image from its base, or the kept headers if they reach
// further (they lie StrippedSize - 40 bytes above the base).
UINT32 CopySpan(const PE_COFF_IMAGE *Image, UINT32 Kept) {
  UINT32 HeadersEnd = Image->StrippedSize - sizeof(EFI_TE_IMAGE_HEADER) + Kept;
  return Image->SizeOfImage > HeadersEnd ? Image->SizeOfImage : HeadersEnd;
}

// Fresh frames for the copy's pages, mapped for ring 3 and cleared; code runs from them, as
// from the host's shadowed copies.
MACHINE_REFUSAL MapCopy(MACHINE_PAGE_MAP *Map, UINT32 Base, UINT32 Pages) {
  if (MachineFramesToMap(Base, Pages) > MachineFramesLeft(Map)) return MachineRefusedOutOfFrames;
  for (UINT32 Index = 0; Index < Pages; Index++) {
    UINT32 Page = Base + Index * EFI_PAGE_SIZE;
    // Could a page the input placed lie here? Then the copy would overwrite it.
    if (MachinePageMapped(Page)) return MachineRefusedPagePlacedTwice;
    UINT32 Frame = MachineTakeFrame(Map);
    if (Frame == 0) return MachineRefusedOutOfFrames;
    MACHINE_REFUSAL Mapped =
        MachineMapPage(Map, Page, Frame, MACHINE_PAGE_PEIM | MACHINE_PAGE_WRITABLE | MACHINE_PAGE_EXECUTABLE);
    if (Mapped != MachineNotRefused) return Mapped;
    PeiFoundationFillBytes(At(Page), EFI_PAGE_SIZE, 0);
  }
  return MachineNotRefused;
}

}  // namespace

MACHINE_REFUSAL MachineRelocatePeim(MACHINE_PAGE_MAP *Map, const PE_COFF_IMAGE *Image, UINT32 *Next,
                                    MACHINE_RELOCATED_PEIM *Relocated) {
  UINT32 Kept = sizeof(EFI_TE_IMAGE_HEADER) + Image->NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  // Could the kept headers reach past the image's bytes? The reader read them, so no; and the
  // span is rounded to whole pages, which must still fit what is left of the area.
  UINT32 Span = CopySpan(Image, Kept);
  UINT32 Left = MACHINE_RELOCATION_AREA + MACHINE_RELOCATION_AREA_SIZE - *Next;
  if (Span > Left || RoundUpToPage(Span) > Left) return MachineRefusedRelocationAreaFull;
  UINT32 Base = *Next;
  MACHINE_REFUSAL Mapped = MapCopy(Map, Base, RoundUpToPage(Span) / EFI_PAGE_SIZE);
  if (Mapped != MachineNotRefused) return Mapped;
  UINT32 Header = Base + Image->StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
  PeiFoundationMoveBytes(At(Header), Image->Bytes.Bytes, Kept);
  for (UINT32 Index = 0; Index < Image->NumberOfSections; Index++) {
    IMAGE_SECTION Section;
    ReadImageSection(Image, Index, &Section);
    // Does the section's raw data lie whole inside the copy?
    if (Section.VirtualAddress > Span || Section.SizeOfRawData > Span - Section.VirtualAddress) {
      return MachineRefusedBadPeimFile;
    }
    PeiFoundationMoveBytes(At(Base + Section.VirtualAddress), Image->Bytes.Bytes + Section.RawOffset,
                           Section.SizeOfRawData);
  }
  UINT32 Delta = Base - static_cast<UINT32>(Image->ImageBase);
  BASE_RELOCATION_CURSOR Cursor = {0, 0};
  BASE_RELOCATION Relocation;
  while (NextBaseRelocation(Image, &Cursor, &Relocation).Problem == FlashOk) {
    // Does the field lie whole inside the copy?
    if (Relocation.Rva > Span || sizeof(UINT32) > Span - Relocation.Rva) return MachineRefusedBadPeimFile;
    UINT8 *Field = At(Base + Relocation.Rva);
    WriteUnaligned32(Field, ReadUnaligned32(Field) + Delta);
  }
  WriteUnaligned64(At(Header + offsetof(EFI_TE_IMAGE_HEADER, ImageBase)), Base);
  *Next = Base + RoundUpToPage(Span);
  *Relocated = {Base, Header, Base + Image->AddressOfEntryPoint};
  return MachineNotRefused;
}
