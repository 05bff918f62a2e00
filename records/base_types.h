// The UEFI base types the module is written in, for a freestanding build: the IA32
// firmware image and the host library share these definitions.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uintptr_t UINTN;
typedef UINT8 BOOLEAN;
typedef char16_t CHAR16;
typedef void VOID;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The IA32 calling convention of UEFI is cdecl; host builds call natively.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

typedef UINT64 EFI_PHYSICAL_ADDRESS;

// 4 GiB, the end of the address space the module can reach through 32-bit pointers.
inline constexpr UINT64 SIZE_4GB = 0x100000000ull;
inline constexpr UINT32 EFI_PAGE_SIZE = 0x1000;
inline constexpr UINT32 EFI_PAGE_SHIFT = 12;

// The module follows every 64-bit address, and adds every length, through its low 32 bits.
constexpr UINT32 Low32Bits(UINT64 Value) { return static_cast<UINT32>(Value); }

// True when Length bytes from Address lie whole below 4 GiB; written so it cannot wrap.
constexpr bool LiesBelow4GB(UINT64 Address, UINT64 Length) {
  return !(Length > SIZE_4GB || Address > SIZE_4GB - Length);
}

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(UINTN) == sizeof(VOID *));
static_assert(sizeof(CHAR16) == 2);
