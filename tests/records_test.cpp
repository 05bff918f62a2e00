// The records' GUIDs as they lie in memory, and the GUID comparison at any address.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "records/guid.h"

namespace {

struct GuidBytes {
  const char *name;
  const EFI_GUID *guid;
  std::array<uint8_t, 16> bytes;
};

// The byte order in memory, as the standards list it: the first three fields little-endian.
const GuidBytes kGuidBytes[] = {
    {"EFI_CAPSULE_VENDOR_GUID",
     &EFI_CAPSULE_VENDOR_GUID,
     {0x3F, 0x70, 0x1C, 0x71, 0x85, 0xC2, 0x10, 0x4B, 0xA3, 0xB0, 0x36, 0xEC, 0xBD, 0x3C, 0x8B, 0xE2}},
    {"EFI_CAPSULE_GUID",
     &EFI_CAPSULE_GUID,
     {0xBD, 0x86, 0x66, 0x3B, 0x76, 0x0D, 0x30, 0x40, 0xB7, 0x0E, 0xB5, 0x51, 0x9E, 0x2F, 0xC5, 0xA0}},
    {"EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID",
     &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID,
     {0xC6, 0x90, 0xDC, 0x3C, 0xFB, 0x13, 0x75, 0x4A, 0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}},
    {"gPeiCapsuleHandoffPpiGuid",
     &gPeiCapsuleHandoffPpiGuid,
     {0xF6, 0x88, 0xAB, 0xE7, 0x0D, 0x15, 0x3E, 0x45, 0x96, 0x04, 0x83, 0x57, 0x1C, 0xDD, 0x63, 0x0E}},
};

TEST(Guids, LieInMemoryAsTheStandardsList) {
  for (const GuidBytes &g : kGuidBytes) {
    EXPECT_EQ(std::memcmp(g.guid, g.bytes.data(), 16), 0) << g.name;
  }
}

TEST(CompareGuid, EqualOnlyWhenAllSixteenBytesAre) {
  // Copies at every offset within a word, so unaligned operands are compared too.
  for (size_t offset = 0; offset < 8; ++offset) {
    alignas(8) uint8_t buffer[32] = {};
    std::memcpy(buffer + offset, &EFI_CAPSULE_GUID, 16);
    auto *copy = reinterpret_cast<const EFI_GUID *>(buffer + offset);
    EXPECT_TRUE(CompareGuid(copy, &EFI_CAPSULE_GUID)) << "offset " << offset;
    EXPECT_TRUE(CompareGuid(copy, copy));
    for (size_t byte : {0u, 4u, 7u, 15u}) {
      buffer[offset + byte] ^= 0x01;
      EXPECT_FALSE(CompareGuid(copy, &EFI_CAPSULE_GUID)) << "byte " << byte << " offset " << offset;
      buffer[offset + byte] ^= 0x01;
    }
  }
  EXPECT_FALSE(CompareGuid(&EFI_CAPSULE_GUID, &EFI_CAPSULE_VENDOR_GUID));
}

}  // namespace
