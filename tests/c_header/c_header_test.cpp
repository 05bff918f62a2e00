// The C header of the module's contract against the module's own C++ records: each size and
// offset a C compiler gives it, with its own base types and with a platform's, and each value
// it defines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "c_header_layout.h"
#include "pei/capsule_handoff_ppi.h"
#include "records/capsule_handoff_file.h"
#include "records/capsule_update_variable.h"
#include "records/guid.h"
#include "records/status_code.h"

namespace {

std::string bytes_of(const void *data) {
  return std::string(static_cast<const char *>(data), sizeof(EFI_GUID));
}

struct Build {
  const char *name;
  void (*measure)(C_HEADER_LAYOUT *);
} builds[] = {{"own base types", MeasureCHeaderOwnTypes}, {"a platform's base types", MeasureCHeaderPlatformTypes}};

TEST(CHeader, LaysOutThePpiAndTheGuidAsTheModuleDoes) {
  for (const Build &build : builds) {
    SCOPED_TRACE(build.name);
    C_HEADER_LAYOUT c;
    build.measure(&c);
    EXPECT_EQ(c.PpiSize, sizeof(PEI_CAPSULE_HANDOFF_PPI));
    EXPECT_EQ(c.HandleCapsuleOffset, offsetof(PEI_CAPSULE_HANDOFF_PPI, HandleCapsule));
    EXPECT_EQ(c.HandleCapsuleSize, sizeof(PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE));
    EXPECT_EQ(c.GuidSize, sizeof(EFI_GUID));
    EXPECT_EQ(c.GuidData1Offset, offsetof(EFI_GUID, Data1));
    EXPECT_EQ(c.GuidData2Offset, offsetof(EFI_GUID, Data2));
    EXPECT_EQ(c.GuidData3Offset, offsetof(EFI_GUID, Data3));
    EXPECT_EQ(c.GuidData4Offset, offsetof(EFI_GUID, Data4));
    EXPECT_EQ(c.Char16Size, sizeof(CHAR16));
    // UEFI's EFI_STATUS is UINTN; the module's is the 32 bits that UINTN is on IA32 (where
    // the IA32 build of the header holds it to 32 bits).
    EXPECT_EQ(c.StatusSize, sizeof(UINTN));
    EXPECT_TRUE(c.RefusalIsError);
  }
}

TEST(CHeader, GivesTheModulesValues) {
  std::u16string name(CAPSULE_UPDATE_VARIABLE_NAME);
  for (const Build &build : builds) {
    SCOPED_TRACE(build.name);
    C_HEADER_LAYOUT c;
    build.measure(&c);
    EXPECT_EQ(bytes_of(c.PpiGuid), bytes_of(&gPeiCapsuleHandoffPpiGuid));
    EXPECT_EQ(bytes_of(c.VariableVendorGuid), bytes_of(&CAPSULE_UPDATE_VARIABLE_VENDOR));
    EXPECT_EQ(bytes_of(c.FileGuid), bytes_of(&gCapsuleHandoffPeiFileGuid));
    ASSERT_EQ(c.VariableNameUnits, name.size() + 1) << "the name and its NUL";
    EXPECT_EQ(std::u16string(c.VariableName, c.VariableName + name.size()), name);
    EXPECT_EQ(c.VariableName[name.size()], 0);
    EXPECT_EQ(c.VariableSize, sizeof(EFI_PHYSICAL_ADDRESS));
    EXPECT_EQ(c.StatusCodeType, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
    EXPECT_EQ(c.StatusCodeValue, EFI_SOFTWARE_PEI_MODULE | EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR);
  }
}

}  // namespace
