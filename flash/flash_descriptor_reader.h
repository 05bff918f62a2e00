// Reading the flash descriptor that begins the image of a whole SPI flash chip, as Intel's
// chipset datasheets lay it out: the signature, FLMAP0 after it, and the region section
// FLMAP0 points to, one register a region, giving the regions the chip is cut into.
#pragma once

#include "flash/flash_view.h"

inline constexpr UINT32 FLASH_DESCRIPTOR_SIGNATURE = 0x0FF0A55A;
// Where the signature lies: at 0x10, or at 0 on the oldest chipsets.
inline constexpr UINT32 FLASH_DESCRIPTOR_SIGNATURE_OFFSET = 0x10;
// Regions 0 to 4: the descriptor, BIOS, the management engine, the network controller and
// platform data.
inline constexpr UINT32 FLASH_REGION_COUNT = 5;
inline constexpr UINT32 FLASH_REGION_DESCRIPTOR = 0;
inline constexpr UINT32 FLASH_REGION_BIOS = 1;
inline constexpr UINT32 FLASH_REGION_ME = 2;
inline constexpr UINT32 FLASH_REGION_GBE = 3;
inline constexpr UINT32 FLASH_REGION_PLATFORM_DATA = 4;
inline constexpr UINT32 FLASH_REGION_UNIT = 0x1000;

struct FLASH_REGION {
  UINT32 Register;  // FLREGn as written
  UINT32 Base;      // bits 14:0, in bytes
  UINT32 Limit;     // the last byte: bits 30:16, in 4 KiB units, plus 0xFFF
  BOOLEAN InUse;    // base not above limit
};

struct FLASH_DESCRIPTOR {
  UINT32 SignatureOffset;  // 0x10, or 0
  UINT32 Flmap0;
  UINT32 RegionSection;  // FRBA: FLMAP0 bits 23:16 times 16
  UINT32 RegionCount;    // NR: FLMAP0 bits 26:24; 0 (reserved on later chipsets) reads all five
  UINT32 RegionsRead;    // the regions whose registers were read: NR of them, or all five
  FLASH_REGION Regions[FLASH_REGION_COUNT];  // past RegionsRead: not in use
};

// The descriptor at the start of Image. FlashNotFound when there is no signature at 0x10 or
// at 0; a region section outside the image, a region in use outside the image, or two
// regions in use that overlap are refused.
FLASH_RESULT ReadFlashDescriptor(FLASH_VIEW Image, FLASH_DESCRIPTOR *Descriptor);
