// The PEIM's run: find the update capsule, take up a single-block capsule found through
// the update variable, and hand a capsule of the EFI_CAPSULE_GUID kind over.
#include "capsule_handoff/capsule_handoff.h"

#include "capsule_handoff/capsule_handoff_internal.h"
#include "pei/capsule_handoff_ppi.h"
#include "pei/physical_address.h"
#include "pei/read_only_variable_ppi.h"
#include "records/capsule.h"
#include "records/unaligned.h"

namespace {

constexpr CHAR16 UpdateVariableName[] = u"CapsuleUpdateData";

// Looks for the first capsule HOB. A HOB shorter than its own header ends the walk, as
// the end HOB does, since stepping over it would never move on; a Foundation that has no
// HOB list yet leaves the pointer unwritten, and that list holds no capsule HOB either.
bool FindCapsuleHob(const EFI_PEI_SERVICES **PeiServices, UINT32 &CapsuleBase) {
  VOID *HobList = nullptr;
  (*PeiServices)->GetHobList(PeiServices, &HobList);
  const UINT8 *Hob = static_cast<const UINT8 *>(HobList);
  if (Hob == nullptr) {
    return false;
  }
  for (;;) {
    UINT16 HobType = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    UINT16 HobLength = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return false;
    }
    if (HobType == EFI_HOB_TYPE_UEFI_CAPSULE) {
      CapsuleBase = Low32Bits(ReadUnaligned64(Hob + offsetof(CAPSULE_VOLUME_HOB, BaseAddress)));
      return true;
    }
    Hob += HobLength;
  }
}

// Reads "CapsuleUpdateData": the address of the first descriptor of the update's list.
EFI_STATUS ReadUpdateVariable(const EFI_PEI_SERVICES **PeiServices, UINT32 &BlockList) {
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI *>(Ppi);
  // A value shorter than the buffer leaves the rest of it zero.
  UINT8 Value[sizeof(UINT64)] = {0, 0, 0, 0, 0, 0, 0, 0};
  UINTN ValueSize = sizeof(Value);
  Status =
      Variables->GetVariable(PeiServices, UpdateVariableName, &EFI_CAPSULE_VENDOR_GUID, nullptr, &ValueSize, Value);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BlockList = Low32Bits(ReadUnaligned64(Value));
  // An address of zero names no list; nothing is read there.
  return BlockList == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

UINT32 PagesFor(UINT32 Length) { return (Length >> EFI_PAGE_SHIFT) + ((Length & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0); }

// Copies the block into fresh runtime pages and publishes a capsule HOB over the copy.
// Anything but EFI_SUCCESS from AllocatePages, a warning included, ends the run with it.
EFI_STATUS CopyAndPublish(const EFI_PEI_SERVICES **PeiServices, const SINGLE_DATA_BLOCK &Block, UINT32 &CapsuleBase) {
  EFI_PHYSICAL_ADDRESS Copy = 0;
  EFI_STATUS Status = (*PeiServices)->AllocatePages(PeiServices, EfiRuntimeServicesData, PagesFor(Block.Length), &Copy);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  (*PeiServices)
      ->CopyMem(PhysicalAddressToPointer(Low32Bits(Copy)), PhysicalAddressToPointer(Block.Address), Block.Length);
  Status = PublishCapsuleHob(PeiServices, Copy, Block.Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CapsuleBase = Low32Bits(Copy);
  return EFI_SUCCESS;
}

// Returns EFI_SUCCESS with CapsuleBase set once a copy is published; any other status
// ends the run with that status.
EFI_STATUS TakeUpUpdateCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 &CapsuleBase) {
  UINT32 BlockList = 0;
  EFI_STATUS Status = ReadUpdateVariable(PeiServices, BlockList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = CheckCapsuleBlockList(PeiServices, BlockList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SINGLE_DATA_BLOCK Block = {0, 0};
  Status = FindSingleDataBlock(BlockList, Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CopyAndPublish(PeiServices, Block, CapsuleBase);
}

// Only a capsule of the EFI_CAPSULE_GUID kind is handed over. A refusal turns the boot
// into an ordinary one, so the firmware does not wait for an update that will not come.
EFI_STATUS HandOffCapsule(const EFI_PEI_SERVICES **PeiServices, UINT32 CapsuleBase) {
  if (!LiesBelow4GB(CapsuleBase, sizeof(EFI_GUID)) ||
      !CompareGuid(static_cast<const EFI_GUID *>(PhysicalAddressToPointer(CapsuleBase)), &EFI_CAPSULE_GUID)) {
    return EFI_NOT_FOUND;
  }
  VOID *Ppi = nullptr;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPeiCapsuleHandoffPpiGuid, 0, nullptr, &Ppi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const PEI_CAPSULE_HANDOFF_PPI *Handoff = static_cast<const PEI_CAPSULE_HANDOFF_PPI *>(Ppi);
  Status = Handoff->HandleCapsule(PeiServices, CapsuleBase);
  if (!EFI_ERROR(Status)) {
    return Status;
  }
  (*PeiServices)->SetBootMode(PeiServices, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
  return EFI_NOT_FOUND;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PublishCapsuleHob(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS BaseAddress,
                                               UINT64 Length) {
  VOID *Hob = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(CAPSULE_VOLUME_HOB), &Hob);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Hob);
  WriteUnaligned64(Bytes + offsetof(CAPSULE_VOLUME_HOB, BaseAddress), BaseAddress);
  WriteUnaligned64(Bytes + offsetof(CAPSULE_VOLUME_HOB, Length), Length);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI CapsuleHandoffPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  // Stays an ordinary boot mode if GetBootMode writes nothing.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  if (BootMode != BOOT_ON_FLASH_UPDATE) {
    return EFI_SUCCESS;
  }
  UINT32 CapsuleBase = 0;
  if (!FindCapsuleHob(PeiServices, CapsuleBase)) {
    EFI_STATUS Status = TakeUpUpdateCapsule(PeiServices, CapsuleBase);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  return HandOffCapsule(PeiServices, CapsuleBase);
}
