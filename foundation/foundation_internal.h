// What the files of the Foundation share and no port sees: reaching a PEIM's memory past the
// guard, the HOB list's and the PPI database's own operations, tracing a call, and the
// services themselves, which the services table points to. Each file serves one family: the
// events of a run (run_events), the HOB list (hob_list), the PPI database (ppi_database),
// memory, pages and pool (memory_services), variables (variable_services) and the newer
// variable PPI over them (variable2_ppi), the services table and the start of a boot
// (services_table), and the dispatch (dispatcher).
#pragma once

#include "foundation/foundation.h"

namespace FoundationInternal {

// A descriptor list that never says where it ends is refused after this many entries.
inline constexpr UINT32 LIST_LIMIT = 256;

template <typename T>
T *At(const PEI_FOUNDATION *Self, UINT64 Address) {
  return static_cast<T *>(Self->Port.AddressToPointer(Self->Port.Context, Address));
}

// A PEIM's memory, reached only past the port's guard: on a machine whose own memory a PEIM
// cannot read, neither can the Foundation on a PEIM's behalf.
inline VOID Reach(const PEI_FOUNDATION *Self, const VOID *Pointer, UINTN Length, BOOLEAN Write) {
  if (Length != 0) Self->Port.Guard(Self->Port.Context, Pointer, Length, Write);
}

template <typename T>
T Peek(const PEI_FOUNDATION *Self, const T *Pointer) {
  Reach(Self, Pointer, sizeof(T), FALSE);
  return *Pointer;
}

template <typename T>
VOID Poke(const PEI_FOUNDATION *Self, T *Pointer, T Value) {
  // T is the output's own type: a pointer where the output is a pointer (a PPI's descriptor).
  Reach(Self, Pointer, sizeof(T), TRUE);  // NOLINT(bugprone-sizeof-expression)
  *Pointer = Value;
}

inline VOID CopyBytes(VOID *To, const VOID *From, UINTN Length) { PeiFoundationMoveBytes(To, From, Length); }

inline VOID FillBytes(VOID *To, UINTN Length, UINT8 Value) { PeiFoundationFillBytes(To, Length, Value); }

// A field of a record in memory, read or written a byte at a time: the HOB list may lie at
// any address, so its records need not be aligned.
template <typename T>
VOID WriteAt(const PEI_FOUNDATION *Self, UINT64 Address, T Value) {
  CopyBytes(At<VOID>(Self, Address), &Value, sizeof(T));
}

template <typename T>
T ReadAt(const PEI_FOUNDATION *Self, UINT64 Address) {
  T Value;
  CopyBytes(&Value, At<VOID>(Self, Address), sizeof(T));
  return Value;
}

BOOLEAN SameGuid(const PEI_FOUNDATION *Self, const EFI_GUID *A, const EFI_GUID *B);

// ---- Tracing a call (run_events.cpp): the arguments before the service works, the
// outputs after.

// A service's opening, the same for every one: the Foundation the services pointer belongs
// to, the stack at the call noted, and the call's values begun. A services pointer the
// Foundation never gave ends the run.
PEI_FOUNDATION *OpenService(const EFI_PEI_SERVICES **PeiServices, const VOID *FirstArgument);
// The same for a slot called without a services pointer: the Foundation of the run.
PEI_FOUNDATION *OpenPointerlessService(const VOID *FirstArgument);

VOID AddNull(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field);
VOID AddNumber(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, FOUNDATION_VALUE_KIND Kind, UINT64 Number);
VOID AddPointer(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const VOID *Pointer);
VOID AddGuid(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const EFI_GUID *Guid);
VOID AddName(PEI_FOUNDATION *Self, FOUNDATION_FIELD Field, const CHAR16 *Name);

// The scenario's failure for Service: an error is returned before the service does anything.
BOOLEAN Injected(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service, EFI_STATUS *Status);
// A warning is returned after the service did its work.
EFI_STATUS SuccessOrWarning(const PEI_FOUNDATION *Self, FOUNDATION_SERVICE Service);
// The status of a service whose work may call back into the Foundation (a notification): its
// outputs are begun afresh once the work is done, and its end event written with them.
EFI_STATUS FinishAfterCallbacks(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service, EFI_STATUS Status);
VOID FinishWithoutStatus(PEI_FOUNDATION *Self, UINT32 Call, FOUNDATION_SERVICE Service);
// A slot the Foundation does not implement: its call traced, EFI_UNSUPPORTED returned.
EFI_STATUS TraceUnsupported(FOUNDATION_SERVICE Service, BOOLEAN ReturnsStatus);

// ---- The HOB list (hob_list.cpp).

// The address of a field of the PHIT HOB.
UINT64 PhitField(const PEI_FOUNDATION *Self, UINT32 Offset);
VOID WriteEndHob(PEI_FOUNDATION *Self);
// TRUE when PlacedLength more bytes, and the end HOB after them, still fit.
BOOLEAN HobFits(const PEI_FOUNDATION *Self, UINT32 PlacedLength);
// A HOB of HobLength over PlacedLength zeroed bytes where the end HOB stood, and the end HOB
// after it; 0 when it would not fit with the end HOB.
UINT32 AppendHob(PEI_FOUNDATION *Self, UINT16 Type, UINT16 HobLength, UINT32 PlacedLength);
UINT32 AddMemoryAllocationHob(PEI_FOUNDATION *Self, UINT64 Base, UINT64 Length, EFI_MEMORY_TYPE Type);

// ---- The services, each in the file of its family; the table points to them.

EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi);
EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList);
EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob);
EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length);
VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value);
EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                              const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);

}  // namespace FoundationInternal
