// Variables: those the platform gives, served first, then each authenticated variable store
// read as firmware reads it, and the read-only variable PPI's GetVariable over them.
#include "foundation/foundation_internal.h"

#include "records/guid.h"

namespace FoundationInternal {
namespace {

BOOLEAN SameName(const CHAR16 *A, const CHAR16 *B) {
  for (UINT32 Index = 0;; Index++) {
    if (A[Index] != B[Index]) return FALSE;
    if (A[Index] == 0) return TRUE;
  }
}

// A name, to the character that ends it.
VOID ReachName(const PEI_FOUNDATION *Self, const CHAR16 *Name) {
  while (Peek(Self, Name) != 0) Name++;
}

}  // namespace

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddName(Self, FOUNDATION_FIELD::VariableName, VariableName);
  AddGuid(Self, FOUNDATION_FIELD::VendorGuid, VendorGuid);
  if (DataSize == nullptr) {
    AddNull(Self, FOUNDATION_FIELD::DataSize);
  } else {
    AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Peek(Self, DataSize));
  }
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetVariable;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have named no variable, no vendor, or given no size?
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  }
  // Could the name or the vendor lie where the PEIM itself may not read?
  ReachName(Self, VariableName);
  Reach(Self, VendorGuid, sizeof(EFI_GUID), FALSE);
  PEI_FOUNDATION_VARIABLE Variable;
  if (!PeiFoundationFindVariable(Self, VariableName, VendorGuid, &Variable)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
  }
  // Could the value run past the PEIM's buffer? Then only the size it needs is written.
  if (Variable.DataSize > Peek(Self, DataSize)) {
    Poke<UINTN>(Self, DataSize, Variable.DataSize);
    AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Variable.DataSize);
    return PeiFoundationFinish(Self, Call, Service, EFI_BUFFER_TOO_SMALL);
  }
  // Could there be a value and no buffer to take it?
  if (Data == nullptr && Variable.DataSize != 0) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // Could the buffer lie where the PEIM itself may not write?
  Reach(Self, Data, Variable.DataSize, TRUE);
  if (Variable.DataSize != 0) CopyBytes(Data, Variable.Data, Variable.DataSize);
  Poke<UINTN>(Self, DataSize, Variable.DataSize);
  if (Attributes != nullptr) Poke(Self, Attributes, Variable.Attributes);
  AddNumber(Self, FOUNDATION_FIELD::DataSize, FOUNDATION_VALUE_KIND::Number, Variable.DataSize);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

}  // namespace FoundationInternal

using namespace FoundationInternal;

BOOLEAN PeiFoundationGiveVariable(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_VARIABLE *Variable) {
  for (UINT32 Index = 0; Index < Foundation->VariableCount; Index++) {
    PEI_FOUNDATION_VARIABLE &Given = Foundation->Variables[Index];
    if (!SameName(Given.Name, Variable->Name) || !CompareGuid(&Given.VendorGuid, &Variable->VendorGuid)) continue;
    Given = *Variable;
    return TRUE;
  }
  if (Foundation->VariableCount == PEI_FOUNDATION_VARIABLE_LIMIT) return FALSE;
  Foundation->Variables[Foundation->VariableCount++] = *Variable;
  return TRUE;
}

BOOLEAN PeiFoundationAddStore(PEI_FOUNDATION *Foundation, const VARIABLE_STORE *Store) {
  if (Foundation->StoreCount == PEI_FOUNDATION_STORE_LIMIT) return FALSE;
  Foundation->Stores[Foundation->StoreCount++] = *Store;
  return TRUE;
}

VOID PeiFoundationForgetStores(PEI_FOUNDATION *Foundation) { Foundation->StoreCount = 0; }

// A given variable first; then each store, read as firmware reads it.
BOOLEAN PeiFoundationFindVariable(const PEI_FOUNDATION *Foundation, const CHAR16 *Name, const EFI_GUID *VendorGuid,
                                  PEI_FOUNDATION_VARIABLE *Found) {
  for (UINT32 Index = 0; Index < Foundation->VariableCount; Index++) {
    const PEI_FOUNDATION_VARIABLE &Given = Foundation->Variables[Index];
    if (!SameName(Given.Name, Name) || !CompareGuid(&Given.VendorGuid, VendorGuid)) continue;
    *Found = Given;
    return TRUE;
  }
  for (UINT32 Index = 0; Index < Foundation->StoreCount; Index++) {
    STORED_VARIABLE Stored;
    if (FindVariable(&Foundation->Stores[Index], Name, VendorGuid, &Stored).Problem != FlashOk) continue;
    *Found = {Name, *VendorGuid, Stored.Attributes, Stored.Data.Bytes, Stored.Data.Size};
    return TRUE;
  }
  return FALSE;
}
