// The dispatch itself: the order the PEIMs are taken in, then pass after pass.
#include "foundation/dispatcher.h"

#include "flash/dependency_reader.h"
#include "records/guid.h"

namespace {

// A GUID of an expression lies in flash at any alignment: it is copied before it is compared.
BOOLEAN Installed(VOID *Context, const EFI_GUID *Guid) {
  EFI_GUID Copy;
  UINT8 *To = reinterpret_cast<UINT8 *>(&Copy);
  const UINT8 *From = reinterpret_cast<const UINT8 *>(Guid);
  for (UINT32 Index = 0; Index < sizeof(EFI_GUID); Index++) To[Index] = From[Index];
  return PeiFoundationPpiInstalled(static_cast<const PEI_FOUNDATION *>(Context), &Copy);
}

// The PEIMs the a priori file names, in its order (the first of a name, once), then the rest
// in volume order.
UINT32 Order(PEI_FOUNDATION_PEIM *Peims, UINT32 Count, const EFI_GUID *APriori, UINT32 APrioriCount,
             UINT32 *Sequence) {
  UINT32 Length = 0;
  for (UINT32 Index = 0; Index < Count; Index++) Peims[Index].APriori = FALSE;
  for (UINT32 Name = 0; Name < APrioriCount; Name++) {
    for (UINT32 Index = 0; Index < Count; Index++) {
      // A name given twice takes the next PEIM of that name.
      if (!CompareGuid(&Peims[Index].Name, &APriori[Name]) || Peims[Index].APriori) continue;
      Peims[Index].APriori = TRUE;
      Sequence[Length++] = Index;
      break;
    }
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (!Peims[Index].APriori) Sequence[Length++] = Index;
  }
  return Length;
}

BOOLEAN Satisfied(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_PEIM *Peim) {
  if (!Peim->HasExpression) return Peim->Satisfied = TRUE;
  BOOLEAN Holds = FALSE;
  // An expression that does not evaluate does not hold.
  EvaluatePeiDependency(Peim->Expression, Installed, Foundation, &Holds);
  Peim->Satisfied = Holds != FALSE;
  return Peim->Satisfied;
}

}  // namespace

PEI_FOUNDATION_DISPATCH PeiFoundationDispatch(PEI_FOUNDATION *Foundation, PEI_FOUNDATION_PEIM *Peims, UINT32 Count,
                                              const EFI_GUID *APriori, UINT32 APrioriCount, UINT32 *Sequence,
                                              const PEI_FOUNDATION_DISPATCH_PORT *Port) {
  UINT32 Length = Order(Peims, Count, APriori, APrioriCount, Sequence);
  for (UINT32 Index = 0; Index < Count; Index++) Peims[Index].Done = FALSE;
  PEI_FOUNDATION_DISPATCH Dispatch = {0, FALSE};
  for (UINT32 Pass = 1; !Dispatch.Stopped; Pass++) {
    Dispatch.Passes = Pass;
    BOOLEAN Called = FALSE;
    for (UINT32 Step = 0; Step < Length; Step++) {
      PEI_FOUNDATION_PEIM *Peim = &Peims[Sequence[Step]];
      if (Peim->Done) continue;
      BOOLEAN Holds = Satisfied(Foundation, Peim);
      Port->NoteVerdict(Port->Context, Sequence[Step]);
      if (!Holds) continue;
      Peim->Done = TRUE;
      BOOLEAN Faulted = FALSE;
      if (!Port->Run(Port->Context, Sequence[Step], Pass, &Faulted)) continue;
      Called = TRUE;
      if (Faulted) {
        Dispatch.Stopped = TRUE;
        break;
      }
    }
    if (!Called) break;
  }
  return Dispatch;
}
