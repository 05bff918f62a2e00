// The newer variable PPI. GetVariable is the older PPI's read, noted at the caller's stack;
// NextVariableName walks the variables in the order a read finds them: the given ones, then
// the live variables of each store that neither a given one nor an earlier store hides.
#include "foundation/variable2_ppi.h"

#include "foundation/foundation_internal.h"

namespace FoundationInternal {
namespace {

// A variable as the walk finds it: a given one (Given) or one in a store (Stored, Store).
struct VARIABLE_PLACE {
  const PEI_FOUNDATION_VARIABLE *Given;
  STORED_VARIABLE Stored;
  UINT32 Store;
};

// Where the walk stands: the given variables by index, then each store by offset.
struct VARIABLE_CURSOR {
  UINT32 Given;
  UINT32 Store;
  UINT32 Offset;
};

UINT32 GivenNameChars(const CHAR16 *Name) {
  UINT32 Count = 0;
  while (Name[Count] != 0) Count++;
  return Count;
}

UINT32 NameChars(const VARIABLE_PLACE &Place) {
  return Place.Given != nullptr ? GivenNameChars(Place.Given->Name) : Place.Stored.Name.Size / 2 - 1;
}

CHAR16 NameChar(const VARIABLE_PLACE &Place, UINT32 Index) {
  return Place.Given != nullptr ? Place.Given->Name[Index] : static_cast<CHAR16>(ViewRead16(Place.Stored.Name, Index * 2));
}

const EFI_GUID *VendorOf(const VARIABLE_PLACE &Place) {
  return Place.Given != nullptr ? &Place.Given->VendorGuid : Place.Stored.VendorGuid;
}

BOOLEAN SamePlaceName(const VARIABLE_PLACE &A, const VARIABLE_PLACE &B) {
  UINT32 Chars = NameChars(A);
  if (NameChars(B) != Chars || !FlashGuidEqual(VendorOf(A), VendorOf(B))) return FALSE;
  for (UINT32 Index = 0; Index < Chars; Index++) {
    if (NameChar(A, Index) != NameChar(B, Index)) return FALSE;
  }
  return TRUE;
}

// The live copy of Wanted's name in the store, by the rule a read follows: the first one in
// state VAR_ADDED, or else the first added one in deleted transition; the walk stops where a
// read's stops. FALSE when there is none.
BOOLEAN LiveCopy(const VARIABLE_STORE *Store, const VARIABLE_PLACE &Wanted, VARIABLE_PLACE *Live) {
  UINT32 Cursor = FIRST_VARIABLE_OFFSET;
  BOOLEAN HaveCandidate = FALSE;
  VARIABLE_PLACE Place = {nullptr, {}, 0};
  while (NextVariable(Store, &Cursor, &Place.Stored).Problem == FlashOk) {
    if (!VariableNameIsWhole(Place.Stored.Name) || !SamePlaceName(Place, Wanted)) continue;
    if (Place.Stored.State == VAR_ADDED) {
      *Live = Place;
      return TRUE;
    }
    if (Place.Stored.State == VAR_ADDED_IN_DELETED_TRANSITION && !HaveCandidate) {
      *Live = Place;
      HaveCandidate = TRUE;
    }
  }
  return HaveCandidate;
}

// A stored variable is found by a read when it is the live copy of its store and no given
// variable or earlier store holds the same name.
BOOLEAN FoundByRead(const PEI_FOUNDATION *Self, const VARIABLE_PLACE &Candidate) {
  if (!VariableNameIsWhole(Candidate.Stored.Name)) return FALSE;
  for (UINT32 Index = 0; Index < Self->VariableCount; Index++) {
    VARIABLE_PLACE Given = {&Self->Variables[Index], {}, 0};
    if (SamePlaceName(Given, Candidate)) return FALSE;
  }
  VARIABLE_PLACE Live;
  for (UINT32 Store = 0; Store < Candidate.Store; Store++) {
    if (LiveCopy(&Self->Stores[Store], Candidate, &Live)) return FALSE;
  }
  return LiveCopy(&Self->Stores[Candidate.Store], Candidate, &Live) &&
         Live.Stored.Header.Bytes == Candidate.Stored.Header.Bytes;
}

// The next variable a read finds, after the cursor; FALSE after the last.
BOOLEAN NextPlace(const PEI_FOUNDATION *Self, VARIABLE_CURSOR *Cursor, VARIABLE_PLACE *Place) {
  if (Cursor->Given < Self->VariableCount) {
    *Place = {&Self->Variables[Cursor->Given++], {}, 0};
    return TRUE;
  }
  for (; Cursor->Store < Self->StoreCount; Cursor->Store++, Cursor->Offset = FIRST_VARIABLE_OFFSET) {
    Place->Given = nullptr;
    Place->Store = Cursor->Store;
    while (NextVariable(&Self->Stores[Cursor->Store], &Cursor->Offset, &Place->Stored).Problem == FlashOk) {
      if (FoundByRead(Self, *Place)) return TRUE;
    }
  }
  return FALSE;
}

// The name the caller gave (to its zero) is Place's, and the vendor too.
BOOLEAN IsCallersName(const PEI_FOUNDATION *Self, const VARIABLE_PLACE &Place, const CHAR16 *Name,
                      const EFI_GUID *Vendor) {
  UINT32 Chars = NameChars(Place);
  for (UINT32 Index = 0; Index <= Chars; Index++) {
    Reach(Self, &Name[Index], sizeof(CHAR16), FALSE);
    CHAR16 Expected = Index == Chars ? 0 : NameChar(Place, Index);
    if (Name[Index] != Expected) return FALSE;
  }
  Reach(Self, Vendor, sizeof(EFI_GUID), FALSE);
  return FlashGuidEqual(Vendor, VendorOf(Place));
}

EFI_STATUS EFIAPI GetVariable2(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *VariableName,
                               const EFI_GUID *VariableGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  PEI_FOUNDATION *Self = OpenPointerlessService(&This);
  // The older PPI's read does the work and traces it; its frame lies below this one, on the
  // Foundation's side, so the stack is noted here alone.
  UINTN EntryStackTop = Self->EntryStackTop;
  Self->EntryStackTop = 0;
  EFI_STATUS Status =
      Self->Interfaces->VariablePpi.GetVariable(Self->Services, VariableName, VariableGuid, Attributes, DataSize, Data);
  Self->EntryStackTop = EntryStackTop;
  return Status;
}

EFI_STATUS EFIAPI NextVariableName2(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize,
                                    CHAR16 *VariableName, EFI_GUID *VariableGuid) {
  PEI_FOUNDATION *Self = OpenPointerlessService(&This);
  AddName(Self, FOUNDATION_FIELD::VariableName, VariableName);
  AddGuid(Self, FOUNDATION_FIELD::VendorGuid, VariableGuid);
  if (VariableNameSize != nullptr) {
    AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Peek(Self, VariableNameSize));
  }
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetNextVariableName;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have given no size, no name or no vendor?
  if (VariableNameSize == nullptr || VariableName == nullptr || VariableGuid == nullptr) {
    return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  }
  // Could the name's first character lie where the PEIM itself may not read? (Each further
  // one is reached as it is compared.)
  Reach(Self, VariableName, sizeof(CHAR16), FALSE);
  VARIABLE_CURSOR Cursor = {0, 0, FIRST_VARIABLE_OFFSET};
  VARIABLE_PLACE Place;
  // An empty name asks for the first variable; any other for the one after it.
  if (VariableName[0] != 0) {
    BOOLEAN Found = FALSE;
    while (!Found && NextPlace(Self, &Cursor, &Place)) Found = IsCallersName(Self, Place, VariableName, VariableGuid);
    if (!Found) return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
  }
  if (!NextPlace(Self, &Cursor, &Place)) return PeiFoundationFinish(Self, Call, Service, EFI_NOT_FOUND);
  UINT32 Chars = NameChars(Place);
  UINTN Needed = (Chars + 1) * sizeof(CHAR16);
  // Could the name run past the PEIM's buffer? Then only the size it needs is written.
  BOOLEAN Fits = Needed <= Peek(Self, VariableNameSize);
  Poke<UINTN>(Self, VariableNameSize, Needed);
  AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Needed);
  if (!Fits) return PeiFoundationFinish(Self, Call, Service, EFI_BUFFER_TOO_SMALL);
  // Could the name's buffer or the vendor's lie where the PEIM itself may not write?
  Reach(Self, VariableName, Needed, TRUE);
  Reach(Self, VariableGuid, sizeof(EFI_GUID), TRUE);
  for (UINT32 Index = 0; Index < Chars; Index++) VariableName[Index] = NameChar(Place, Index);
  VariableName[Chars] = 0;
  CopyBytes(VariableGuid, VendorOf(Place), sizeof(EFI_GUID));
  AddName(Self, FOUNDATION_FIELD::VariableName, VariableName);
  AddGuid(Self, FOUNDATION_FIELD::VendorGuid, VariableGuid);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

}  // namespace
}  // namespace FoundationInternal

VOID PeiFoundationFillVariable2Ppi(EFI_PEI_READ_ONLY_VARIABLE2_PPI *Ppi) {
  Ppi->GetVariable = FoundationInternal::GetVariable2;
  Ppi->NextVariableName = FoundationInternal::NextVariableName2;
}
