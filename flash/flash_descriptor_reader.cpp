// The descriptor's fields, each checked against the image it lies in: the region registers
// read as base and inclusive limit in 4 KiB units, a base above its limit an unused region.
#include "flash/flash_descriptor_reader.h"

namespace {

constexpr UINT32 BaseMask = 0x7FFF;
constexpr UINT32 LimitShift = 16;

FLASH_REGION RegionOf(UINT32 Register) {
  FLASH_REGION Region;
  Region.Register = Register;
  UINT32 Base = Register & BaseMask;
  UINT32 Limit = (Register >> LimitShift) & BaseMask;
  Region.InUse = Base <= Limit ? TRUE : FALSE;
  Region.Base = Base * FLASH_REGION_UNIT;
  Region.Limit = Limit * FLASH_REGION_UNIT + (FLASH_REGION_UNIT - 1);
  return Region;
}

}  // namespace

FLASH_RESULT ReadFlashDescriptor(FLASH_VIEW Image, FLASH_DESCRIPTOR *Descriptor) {
  UINT32 Signature = FLASH_DESCRIPTOR_SIGNATURE_OFFSET;
  if (!ViewHolds(Image, Signature, 8) || ViewRead32(Image, Signature) != FLASH_DESCRIPTOR_SIGNATURE) {
    Signature = 0;
    if (!ViewHolds(Image, 0, 8) || ViewRead32(Image, 0) != FLASH_DESCRIPTOR_SIGNATURE) {
      return FlashFail(FlashNotFound, Image.Origin);
    }
  }
  UINT32 Flmap0 = ViewRead32(Image, Signature + 4);
  Descriptor->SignatureOffset = Signature;
  Descriptor->Flmap0 = Flmap0;
  Descriptor->RegionSection = ((Flmap0 >> 16) & 0xFF) * 16;
  Descriptor->RegionCount = (Flmap0 >> 24) & 0x7;
  UINT32 Count = Descriptor->RegionCount;
  if (Count == 0 || Count > FLASH_REGION_COUNT) {
    Count = FLASH_REGION_COUNT;
  }
  Descriptor->RegionsRead = Count;
  if (!ViewHolds(Image, Descriptor->RegionSection, Count * 4)) {
    return FlashFail(FlashDescriptorBadRegionSection, Image.Origin + Signature + 4, Descriptor->RegionSection);
  }
  for (UINT32 Index = 0; Index < FLASH_REGION_COUNT; ++Index) {
    Descriptor->Regions[Index] = RegionOf(Index < Count ? ViewRead32(Image, Descriptor->RegionSection + 4 * Index)
                                                        : BaseMask);
  }
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const FLASH_REGION *Region = &Descriptor->Regions[Index];
    UINT32 At = Image.Origin + Descriptor->RegionSection + 4 * Index;
    if (Region->InUse && Region->Limit >= Image.Size) {
      return FlashFail(FlashDescriptorRegionOutside, At, Region->Register);
    }
    for (UINT32 Before = 0; Region->InUse && Before < Index; ++Before) {
      const FLASH_REGION *Other = &Descriptor->Regions[Before];
      if (Other->InUse && Region->Base <= Other->Limit && Other->Base <= Region->Limit) {
        return FlashFail(FlashDescriptorRegionsOverlap, At, Region->Register);
      }
    }
  }
  return FlashOkResult();
}
