// QEMU's firmware configuration device as the emulated-PC test firmware (a test harness, not
// product) reads it: the signature and feature check through the I/O ports, then every
// transfer through the DMA interface, straight into physical memory.
#pragma once

#include "records/base_types.h"

// The DMA access record; every field big-endian. Its address is physical.
struct FW_CFG_DMA_ACCESS {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
static_assert(sizeof(FW_CFG_DMA_ACCESS) == 16);

inline constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
inline constexpr UINT16 FW_CFG_ID = 0x0001;
inline constexpr UINT16 FW_CFG_RAM_SIZE = 0x0003;
inline constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;

// True when the device is there and offers the DMA interface.
BOOLEAN FwCfgHasDma();

// Reads Length bytes to the physical address Buffer: from the start of item Select, or,
// with Select = FW_CFG_CONTINUE, on from where the last transfer of the same item stopped.
inline constexpr UINT32 FW_CFG_CONTINUE = 0xFFFFFFFF;
BOOLEAN FwCfgRead(volatile FW_CFG_DMA_ACCESS *Access, UINT32 Select, UINT32 Buffer, UINT32 Length);
// Passes over Length bytes the same way, reading nothing.
BOOLEAN FwCfgSkip(volatile FW_CFG_DMA_ACCESS *Access, UINT32 Select, UINT32 Length);

// Finds a named file in the directory: its item and size.
BOOLEAN FwCfgFindFile(volatile FW_CFG_DMA_ACCESS *Access, const char *Name, UINT16 *Select, UINT32 *Size);
