// EFI_GUID, the four GUIDs the module uses, and CompareGuid.
#pragma once

#include "records/base_types.h"
#include "records/unaligned.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data1) == 0 && offsetof(EFI_GUID, Data2) == 4 && offsetof(EFI_GUID, Data3) == 6 &&
              offsetof(EFI_GUID, Data4) == 8);

// Each written from its text form {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.

// {711C703F-C285-4B10-A3B0-36ECBD3C8BE2}: vendor of the update variable, and the caller
// of the corrupted-list status code.
inline constexpr EFI_GUID EFI_CAPSULE_VENDOR_GUID = {
    0x711C703F, 0xC285, 0x4B10, {0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}};

// {3B6686BD-0D76-4030-B70E-B5519E2FC5A0}: the capsule kind that is handed over.
inline constexpr EFI_GUID EFI_CAPSULE_GUID = {
    0x3B6686BD, 0x0D76, 0x4030, {0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0}};

// {3CDC90C6-13FB-4A75-9E79-59E9DD78B9FA}: EFI_PEI_READ_ONLY_VARIABLE_PPI.
inline constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};

// {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}: EFI_PEI_READ_ONLY_VARIABLE2_PPI, the PI successor.
inline constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};

// {E7AB88F6-150D-453E-9604-83571CDD630E}: PEI_CAPSULE_HANDOFF_PPI.
inline constexpr EFI_GUID gPeiCapsuleHandoffPpiGuid = {
    0xE7AB88F6, 0x150D, 0x453E, {0x96, 0x04, 0x83, 0x57, 0x1C, 0xDD, 0x63, 0x0E}};

// TRUE when the 16 bytes at First and Second are equal. Either may sit at any address, so
// the words are read unaligned. Defined here, as four word compares, so that a caller may
// take it inline: against a constant GUID the words are immediates and the GUID need not
// be stored.
extern "C" inline __attribute__((always_inline)) BOOLEAN EFIAPI CompareGuid(const EFI_GUID *First,
                                                                            const EFI_GUID *Second) {
  const UINT8 *Left = reinterpret_cast<const UINT8 *>(First);
  const UINT8 *Right = reinterpret_cast<const UINT8 *>(Second);
  UINT32 Difference = (ReadUnaligned32(Left) ^ ReadUnaligned32(Right)) |
                      (ReadUnaligned32(Left + 4) ^ ReadUnaligned32(Right + 4)) |
                      (ReadUnaligned32(Left + 8) ^ ReadUnaligned32(Right + 8)) |
                      (ReadUnaligned32(Left + 12) ^ ReadUnaligned32(Right + 12));
  return static_cast<BOOLEAN>(Difference == 0);
}
