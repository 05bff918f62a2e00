// The HOB list: the PHIT HOB with the boot mode and the free memory, the HOBs created after it
// and the end HOB, and the services that read and extend it.
#include "foundation/foundation_internal.h"

#include "records/hob.h"

namespace FoundationInternal {
namespace {

constexpr UINT8 UNWRITTEN_HOB_BYTE = 0xAF;  // a CreateHob body no Foundation promises

}  // namespace

UINT64 PhitField(const PEI_FOUNDATION *Self, UINT32 Offset) { return Self->Layout.HobList + Offset; }

VOID WriteEndHob(PEI_FOUNDATION *Self) {
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  CopyBytes(At<VOID>(Self, Self->HobEnd), &End, sizeof(End));
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)),
                                Self->HobEnd);
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom)),
                                Self->HobEnd + sizeof(EFI_HOB_GENERIC_HEADER));
}

BOOLEAN HobFits(const PEI_FOUNDATION *Self, UINT32 PlacedLength) {
  UINT32 Used = Self->HobEnd - Self->Layout.HobList;
  UINT64 Wanted = static_cast<UINT64>(PlacedLength) + sizeof(EFI_HOB_GENERIC_HEADER);
  // Could the HOB and the end HOB after it run past the list's room? Measured from the room
  // left, so that no sum wraps.
  return !(Wanted > Self->Layout.HobListSize || Used > Self->Layout.HobListSize - Wanted);
}

UINT32 AppendHob(PEI_FOUNDATION *Self, UINT16 Type, UINT16 HobLength, UINT32 PlacedLength) {
  if (!HobFits(Self, PlacedLength)) return 0;
  UINT32 Hob = Self->HobEnd;
  FillBytes(At<VOID>(Self, Hob), PlacedLength, 0);
  EFI_HOB_GENERIC_HEADER Header = {Type, HobLength, 0};
  CopyBytes(At<VOID>(Self, Hob), &Header, PlacedLength < sizeof(Header) ? PlacedLength : sizeof(Header));
  Self->HobEnd = Hob + PlacedLength;
  WriteEndHob(Self);
  return Hob;
}

UINT32 AddMemoryAllocationHob(PEI_FOUNDATION *Self, UINT64 Base, UINT64 Length, EFI_MEMORY_TYPE Type) {
  UINT32 Hob = AppendHob(Self, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION),
                         sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (Hob == 0) return 0;
  EFI_HOB_MEMORY_ALLOCATION_HEADER Allocation = {};
  Allocation.MemoryBaseAddress = Base;
  Allocation.MemoryLength = Length;
  Allocation.MemoryType = Type;
  CopyBytes(At<VOID>(Self, Hob + offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor)), &Allocation,
            sizeof(Allocation));
  return Hob;
}

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetBootMode;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have given nowhere to write the mode?
  if (BootMode == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  Poke(Self, BootMode, Self->BootMode);
  AddNumber(Self, FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, Self->BootMode);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddNumber(Self, FOUNDATION_FIELD::BootMode, FOUNDATION_VALUE_KIND::Number, BootMode);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::SetBootMode;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  PeiFoundationSetBootMode(Self, BootMode);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::GetHobList;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have given nowhere to write the list's address?
  if (HobList == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  Poke(Self, HobList, At<VOID>(Self, Self->Layout.HobList));
  AddNumber(Self, FOUNDATION_FIELD::HobList, FOUNDATION_VALUE_KIND::Address, Self->Layout.HobList);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddNumber(Self, FOUNDATION_FIELD::Type, FOUNDATION_VALUE_KIND::Number, Type);
  AddNumber(Self, FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::CreateHob;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the HOB be shorter than its own header, or have nowhere to say where it is?
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  }
  // As a PEI Foundation does, the length is rounded up to a multiple of 8, in 32 bits so that
  // it cannot wrap; could the rounded length no longer fit HobLength?
  UINT32 Rounded = (static_cast<UINT32>(Length) + 7u) & ~7u;
  if (Rounded > 0xFFFF) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  // Could the HOB run past the list's room?
  UINT32 Address = AppendHob(Self, Type, static_cast<UINT16>(Rounded), Rounded);
  if (Address == 0) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  FillBytes(At<VOID>(Self, Address + sizeof(EFI_HOB_GENERIC_HEADER)), Rounded - sizeof(EFI_HOB_GENERIC_HEADER),
            UNWRITTEN_HOB_BYTE);
  Poke(Self, Hob, At<VOID>(Self, Address));
  FOUNDATION_HOB_CREATED_EVENT Created = {Address, Type, static_cast<UINT16>(Rounded)};
  if (Self->CreatedCount < PEI_FOUNDATION_TRACKED_LIMIT) Self->Created[Self->CreatedCount++] = Created;
  PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_HOB_CREATED, &Created, sizeof(Created));
  AddNumber(Self, FOUNDATION_FIELD::Hob, FOUNDATION_VALUE_KIND::Address, Address);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

}  // namespace FoundationInternal

using namespace FoundationInternal;

VOID PeiFoundationSetBootMode(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode) {
  Foundation->BootMode = BootMode;
  WriteAt<EFI_BOOT_MODE>(Foundation, PhitField(Foundation, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode)), BootMode);
}

BOOLEAN PeiFoundationInsertHob(PEI_FOUNDATION *Foundation, UINT16 Type, UINT64 Base, UINT64 Length) {
  if (Type == EFI_HOB_TYPE_UEFI_CAPSULE) {
    UINT32 Address = AppendHob(Foundation, Type, sizeof(CAPSULE_VOLUME_HOB), sizeof(CAPSULE_VOLUME_HOB));
    if (Address == 0) return FALSE;
    WriteAt<EFI_PHYSICAL_ADDRESS>(Foundation, Address + offsetof(CAPSULE_VOLUME_HOB, BaseAddress), Base);
    WriteAt<UINT64>(Foundation, Address + offsetof(CAPSULE_VOLUME_HOB, Length), Length);
    return TRUE;
  }
  if (Length > 0xFFFF) return FALSE;
  UINT16 HobLength = static_cast<UINT16>(Length);
  UINT32 Placed = HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ? sizeof(EFI_HOB_GENERIC_HEADER) : HobLength;
  return AppendHob(Foundation, Type, HobLength, Placed) != 0;
}
