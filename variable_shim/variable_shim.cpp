// The shim's PPI and its entry. The shim keeps no writable data: the descriptor and the PPI
// it installs are constant, and each call of the older PPI locates the newer one afresh
// through the PEI services pointer that the call is given.
#include "variable_shim/variable_shim.h"

#include "pei/foundation_services.h"
#include "pei/read_only_variable2_ppi.h"
#include "pei/read_only_variable_ppi.h"

namespace {

const PEI_FOUNDATION_SERVICES *Table(const EFI_PEI_SERVICES **PeiServices) {
  return reinterpret_cast<const PEI_FOUNDATION_SERVICES *>(*PeiServices);
}

// The newer PPI, or the status of LocatePpi when there is none; *Ppi is set only on success.
EFI_STATUS LocateVariable2(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_READ_ONLY_VARIABLE2_PPI **Ppi) {
  VOID *Found;  // read only after LocatePpi says it wrote it
  EFI_STATUS Status = Table(PeiServices)->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr,
                                                     &Found);
  if (!EFI_ERROR(Status)) {
    *Ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Found);
  }
  return Status;
}

// The caller's arguments go through as they are: the status, *DataSize (the value's size, or
// the size needed when the buffer is too small) and the data are the newer PPI's.
EFI_STATUS EFIAPI ShimGetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                                  const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables;
  EFI_STATUS Status = LocateVariable2(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Variables->GetVariable(Variables, VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI ShimGetNextVariableName(const EFI_PEI_SERVICES **PeiServices, UINTN *VariableNameSize,
                                          CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables;
  EFI_STATUS Status = LocateVariable2(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Variables->NextVariableName(Variables, VariableNameSize, VariableName, VendorGuid);
}

constexpr EFI_PEI_READ_ONLY_VARIABLE_PPI ShimPpi = {ShimGetVariable, ShimGetNextVariableName};

constexpr EFI_PEI_PPI_DESCRIPTOR ShimDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID,
    const_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(&ShimPpi)};

}  // namespace

extern "C" EFI_STATUS EFIAPI VariableShimPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                   const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables;
  // Its dependency expression holds the shim back until the newer PPI is installed; a
  // Foundation that calls it sooner gets LocatePpi's status, and nothing is installed.
  EFI_STATUS Status = LocateVariable2(PeiServices, &Variables);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Table(PeiServices)->InstallPpi(PeiServices, &ShimDescriptor);
}
