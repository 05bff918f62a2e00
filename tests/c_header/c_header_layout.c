/* Measures pei/capsule_handoff_c.h as a C compiler lays it out. Built twice: with the header's
 * own base types (MeasureCHeaderOwnTypes), and with a platform's, which switch the header's
 * off (MeasureCHeaderPlatformTypes: PLATFORM_TYPES and CAPSULE_HANDOFF_PLATFORM_BASE_TYPES
 * defined). */
#ifdef PLATFORM_TYPES
#include "platform_base_types.h"
#define MEASURE MeasureCHeaderPlatformTypes
#else
#define MEASURE MeasureCHeaderOwnTypes
#endif

#include "pei/capsule_handoff_c.h"

#include <string.h>

#include "c_header_layout.h"

/* A platform's hand-off: a function of its own has the PPI's type, or this build fails; called
 * through the PPI, its refusal is an error as the module tests one (the top bit set). */
static EFI_STATUS EFIAPI RefuseEveryCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 CapsuleBase) {
  (void)PeiServices;
  (void)CapsuleBase;
  return (EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1);
}

static const PEI_CAPSULE_HANDOFF_PPI Handoff = {RefuseEveryCapsule};

void MEASURE(C_HEADER_LAYOUT *Layout) {
  static const EFI_GUID PpiGuid = PEI_CAPSULE_HANDOFF_PPI_GUID;
  static const EFI_GUID VendorGuid = CAPSULE_HANDOFF_VARIABLE_VENDOR_GUID;
  static const EFI_GUID FileGuid = CAPSULE_HANDOFF_PEI_FILE_GUID;
  static const CHAR16 Name[] = CAPSULE_HANDOFF_VARIABLE_NAME;
  size_t Unit;

  memset(Layout, 0, sizeof(*Layout));
  Layout->PpiSize = sizeof(PEI_CAPSULE_HANDOFF_PPI);
  Layout->HandleCapsuleOffset = offsetof(PEI_CAPSULE_HANDOFF_PPI, HandleCapsule);
  Layout->HandleCapsuleSize = sizeof(Handoff.HandleCapsule);
  Layout->GuidSize = sizeof(EFI_GUID);
  Layout->GuidData1Offset = offsetof(EFI_GUID, Data1);
  Layout->GuidData2Offset = offsetof(EFI_GUID, Data2);
  Layout->GuidData3Offset = offsetof(EFI_GUID, Data3);
  Layout->GuidData4Offset = offsetof(EFI_GUID, Data4);
  Layout->StatusSize = sizeof(EFI_STATUS);
  Layout->Char16Size = sizeof(CHAR16);
  memcpy(Layout->PpiGuid, &PpiGuid, sizeof(Layout->PpiGuid));
  memcpy(Layout->VariableVendorGuid, &VendorGuid, sizeof(Layout->VariableVendorGuid));
  memcpy(Layout->FileGuid, &FileGuid, sizeof(Layout->FileGuid));
  Layout->VariableNameUnits = sizeof(Name) / sizeof(Name[0]);
  for (Unit = 0; Unit < Layout->VariableNameUnits && Unit < sizeof(Layout->VariableName) / 2; Unit++) {
    Layout->VariableName[Unit] = Name[Unit];
  }
  Layout->VariableSize = CAPSULE_HANDOFF_VARIABLE_SIZE;
  Layout->StatusCodeType = CAPSULE_HANDOFF_STATUS_CODE_TYPE;
  Layout->StatusCodeValue = CAPSULE_HANDOFF_STATUS_CODE_VALUE;
  Layout->RefusalIsError = Handoff.HandleCapsule(NULL, 0) >> (sizeof(EFI_STATUS) * 8 - 1) == 1;
}
