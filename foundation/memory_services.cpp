// Memory: pages handed out top down from permanent memory, each run of them described by a
// memory-allocation HOB; pool from the HOB list; and the copies and fills a PEIM asks for.
#include "foundation/foundation_internal.h"

#include "records/hob.h"

namespace FoundationInternal {
namespace {

UINT64 AddressOrZero(PEI_FOUNDATION *Self, const VOID *Pointer) {
  UINT64 Address = 0;
  if (!Self->Port.PointerToAddress(Self->Port.Context, Pointer, &Address)) return 0;
  return Address;
}

}  // namespace

EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddNumber(Self, FOUNDATION_FIELD::MemoryType, FOUNDATION_VALUE_KIND::Count, MemoryType);
  AddNumber(Self, FOUNDATION_FIELD::Pages, FOUNDATION_VALUE_KIND::Number, Pages);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::AllocatePages;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have asked for no pages, or given nowhere to write where they are?
  if (Memory == nullptr || Pages == 0) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // Could the pages run below the bottom of permanent memory? Counted in pages of what is
  // free, so that Pages is never shifted or added to.
  if (Pages > (Self->FreeMemoryTop - Self->Layout.MemoryBottom) >> EFI_PAGE_SHIFT) {
    return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  }
  UINT64 Length = static_cast<UINT64>(Pages) << EFI_PAGE_SHIFT;
  UINT64 Base = Self->FreeMemoryTop - Length;
  // Could the run of pages go undescribed, or have no frames behind it? Every run handed out
  // is described by a memory-allocation HOB; without room for it, or without frames for the
  // pages, they are not handed out.
  if (!HobFits(Self, sizeof(EFI_HOB_MEMORY_ALLOCATION)) || !Self->Port.GivePages(Self->Port.Context, Base, Pages)) {
    return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  }
  AddMemoryAllocationHob(Self, Base, Length, MemoryType);
  Self->FreeMemoryTop = Base;
  WriteAt<EFI_PHYSICAL_ADDRESS>(Self, PhitField(Self, offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop)), Base);
  Poke<EFI_PHYSICAL_ADDRESS>(Self, Memory, Base);
  FOUNDATION_ALLOCATION_EVENT Allocation = {static_cast<UINT32>(MemoryType), 0, Pages, Base};
  PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_ALLOCATION, &Allocation, sizeof(Allocation));
  AddNumber(Self, FOUNDATION_FIELD::Memory, FOUNDATION_VALUE_KIND::Address, Base);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

// Pool comes from the HOB list, as memory-pool HOBs, as a Foundation gives it.
EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  PEI_FOUNDATION *Self = OpenService(PeiServices, &PeiServices);
  AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  constexpr FOUNDATION_SERVICE Service = FOUNDATION_SERVICE::AllocatePool;
  UINT32 Call = PeiFoundationTraceCall(Self, Service);
  EFI_STATUS Status;
  if (Injected(Self, Service, &Status)) return PeiFoundationFinish(Self, Call, Service, Status);
  // Could the PEIM have given nowhere to write where the pool is?
  if (Buffer == nullptr) return PeiFoundationFinish(Self, Call, Service, EFI_INVALID_PARAMETER);
  // Could the pool, with its HOB's header and rounded up to 8 bytes, be longer than a HOB can
  // say? Measured against what is left of the largest HOB, so that a size near the top of a
  // 64-bit UINTN cannot wrap the sum to a small pool.
  constexpr UINT64 LARGEST_POOL = 0xFFFF - sizeof(EFI_HOB_GENERIC_HEADER) - 7;
  if (Size > LARGEST_POOL) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  UINT64 Length = (static_cast<UINT64>(Size) + sizeof(EFI_HOB_GENERIC_HEADER) + 7) & ~7ull;
  // Could it run past the HOB list's room?
  UINT32 Hob = AppendHob(Self, EFI_HOB_TYPE_MEMORY_POOL, static_cast<UINT16>(Length), static_cast<UINT32>(Length));
  if (Hob == 0) return PeiFoundationFinish(Self, Call, Service, EFI_OUT_OF_RESOURCES);
  UINT32 Address = Hob + sizeof(EFI_HOB_GENERIC_HEADER);
  Poke(Self, Buffer, At<VOID>(Self, Address));
  AddNumber(Self, FOUNDATION_FIELD::Buffer, FOUNDATION_VALUE_KIND::Address, Address);
  return PeiFoundationFinish(Self, Call, Service, SuccessOrWarning(Self, Service));
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  PEI_FOUNDATION *Self = OpenPointerlessService(&Destination);
  AddPointer(Self, FOUNDATION_FIELD::Destination, Destination);
  AddPointer(Self, FOUNDATION_FIELD::Source, Source);
  AddNumber(Self, FOUNDATION_FIELD::Length, FOUNDATION_VALUE_KIND::Number, Length);
  UINT32 Call = PeiFoundationTraceCall(Self, FOUNDATION_SERVICE::CopyMem);
  FOUNDATION_COPY_EVENT Copy = {AddressOrZero(Self, Destination), AddressOrZero(Self, Source), Length};
  if (Self->CopyCount < PEI_FOUNDATION_TRACKED_LIMIT) Self->CopyDestinations[Self->CopyCount++] = Copy.Destination;
  PeiFoundationWriteEvent(Self, FOUNDATION_EVENT_COPY, &Copy, sizeof(Copy));
  // Could either range run past what the PEIM itself may read, or write? The guard ends the
  // run at the first byte it may not.
  Reach(Self, Source, Length, FALSE);
  Reach(Self, Destination, Length, TRUE);
  Self->Port.CopyMemory(Self->Port.Context, Destination, Source, Length);
  FinishWithoutStatus(Self, Call, FOUNDATION_SERVICE::CopyMem);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  PEI_FOUNDATION *Self = OpenPointerlessService(&Buffer);
  AddPointer(Self, FOUNDATION_FIELD::Buffer, Buffer);
  AddNumber(Self, FOUNDATION_FIELD::Size, FOUNDATION_VALUE_KIND::Number, Size);
  AddNumber(Self, FOUNDATION_FIELD::Value, FOUNDATION_VALUE_KIND::Number, Value);
  UINT32 Call = PeiFoundationTraceCall(Self, FOUNDATION_SERVICE::SetMem);
  // Could the buffer run past what the PEIM itself may write?
  Reach(Self, Buffer, Size, TRUE);
  Self->Port.FillMemory(Self->Port.Context, Buffer, Size, Value);
  FinishWithoutStatus(Self, Call, FOUNDATION_SERVICE::SetMem);
}

}  // namespace FoundationInternal
