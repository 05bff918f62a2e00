// The fw_cfg device of the emulated PC, for the test firmware (a test harness, not product).
// Ports and formats as QEMU documents the device: selector 0x510, data 0x511, DMA address
// 0x514 (big-endian, high half first; a write of the low half at 0x518 starts the transfer).
#include "machine/fw_cfg.h"

#include "machine/cpu.h"

namespace {

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_DMA_ADDRESS_LOW_PORT = 0x518;
constexpr UINT32 FW_CFG_FEATURE_DMA = 0x2;
constexpr UINT32 FW_CFG_DMA_READ = 0x02;
constexpr UINT32 FW_CFG_DMA_SKIP = 0x04;
constexpr UINT32 FW_CFG_DMA_SELECT = 0x08;

struct FW_CFG_FILE {
  UINT32 Size;    // big-endian
  UINT16 Select;  // big-endian
  UINT16 Reserved;
  char Name[56];
};
static_assert(sizeof(FW_CFG_FILE) == 64);

UINT32 SwapBytes32(UINT32 Value) { return __builtin_bswap32(Value); }
UINT16 SwapBytes16(UINT16 Value) { return __builtin_bswap16(Value); }

// The legacy interface: a little-endian item read byte by byte.
UINT32 ReadPortItem32(UINT16 Select) {
  IoWrite16(FW_CFG_SELECTOR_PORT, Select);
  UINT32 Value = 0;
  for (UINT32 Index = 0; Index < 4; Index++) Value |= static_cast<UINT32>(IoRead8(FW_CFG_DATA_PORT)) << (8 * Index);
  return Value;
}

BOOLEAN NamesEqual(const char *Left, const char *Right, UINT32 Limit) {
  for (UINT32 Index = 0; Index < Limit; Index++) {
    if (Left[Index] != Right[Index]) return FALSE;
    if (Left[Index] == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN Transfer(volatile FW_CFG_DMA_ACCESS *Access, UINT32 Control, UINT32 Select, UINT32 Buffer, UINT32 Length) {
  if (Select != FW_CFG_CONTINUE) Control |= (Select << 16) | FW_CFG_DMA_SELECT;
  Access->Control = SwapBytes32(Control);
  Access->Length = SwapBytes32(Length);
  Access->Address = static_cast<UINT64>(SwapBytes32(Buffer)) << 32;  // big-endian, below 4 GiB
  IoWrite32(FW_CFG_DMA_ADDRESS_LOW_PORT, SwapBytes32(reinterpret_cast<UINT32>(Access)));
  // QEMU completes the transfer before the write returns: all bits clear is success, the
  // error bit a failure (a transfer still running would leave other bits, and counts as one).
  return Access->Control == 0;
}

}  // namespace

BOOLEAN FwCfgHasDma() {
  constexpr UINT32 Signature = 0x554D4551;  // "QEMU"
  if (ReadPortItem32(FW_CFG_SIGNATURE) != Signature) return FALSE;
  return (ReadPortItem32(FW_CFG_ID) & FW_CFG_FEATURE_DMA) != 0;
}

BOOLEAN FwCfgRead(volatile FW_CFG_DMA_ACCESS *Access, UINT32 Select, UINT32 Buffer, UINT32 Length) {
  return Transfer(Access, FW_CFG_DMA_READ, Select, Buffer, Length);
}

BOOLEAN FwCfgSkip(volatile FW_CFG_DMA_ACCESS *Access, UINT32 Select, UINT32 Length) {
  return Transfer(Access, FW_CFG_DMA_SKIP, Select, 0, Length);
}

BOOLEAN FwCfgFindFile(volatile FW_CFG_DMA_ACCESS *Access, const char *Name, UINT16 *Select, UINT32 *Size) {
  UINT32 Count = 0;
  if (!FwCfgRead(Access, FW_CFG_FILE_DIR, reinterpret_cast<UINT32>(&Count), sizeof(Count))) return FALSE;
  Count = SwapBytes32(Count);
  for (UINT32 Index = 0; Index < Count; Index++) {
    // The device writes it (DMA to its address); set first, as the analysers cannot see that.
    FW_CFG_FILE File = {};
    if (!FwCfgRead(Access, FW_CFG_CONTINUE, reinterpret_cast<UINT32>(&File), sizeof(File))) return FALSE;
    if (NamesEqual(File.Name, Name, sizeof(File.Name))) {
      *Select = SwapBytes16(File.Select);
      *Size = SwapBytes32(File.Size);
      return TRUE;
    }
  }
  return FALSE;
}
