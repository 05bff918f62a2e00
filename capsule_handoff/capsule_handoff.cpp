// The PEIM's run: find the update capsule, take up a single-block capsule found through
// the update variable, and hand a capsule of the EFI_CAPSULE_GUID kind over.
#include "capsule_handoff/capsule_handoff.h"

#include "capsule_handoff/capsule_handoff_internal.h"
#include "capsule_handoff/descriptor_entry.h"
#include "pei/capsule_handoff_ppi.h"
#include "pei/physical_address.h"
#include "pei/read_only_variable_ppi.h"
#include "records/capsule.h"
#include "records/unaligned.h"

namespace {

constexpr CHAR16 UpdateVariableName[] = u"CapsuleUpdateData";

// A function of its own, for a smaller frame: the boot mode's slot is then free for later values.
bool IsFlashUpdateBoot(const EFI_PEI_SERVICES **PeiServices) {
  // Stays an ordinary boot mode if GetBootMode writes nothing.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (*PeiServices)->GetBootMode(PeiServices, &BootMode);
  return BootMode == BOOT_ON_FLASH_UPDATE;
}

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

// LocatePpi for the first PPI installed with that GUID; Interface is set only on success.
// For a smaller frame: the pointer LocatePpi writes lives only here, its slot free for the variable's size.
__attribute__((always_inline)) inline EFI_STATUS LocateFirstPpi(const EFI_PEI_SERVICES **PeiServices,
                                                                const EFI_GUID *Guid, const VOID *&Interface) {
  VOID *Ppi;  // read only after LocatePpi says it wrote it
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, Guid, 0, nullptr, &Ppi);
  if (!EFI_ERROR(Status)) {
    Interface = Ppi;
  }
  return Status;
}

// Reads "CapsuleUpdateData": the address of the first descriptor of the update's list.
EFI_STATUS ReadUpdateVariable(const EFI_PEI_SERVICES **PeiServices, UINT32 &BlockList) {
  const VOID *Ppi = nullptr;
  EFI_STATUS Status = LocateFirstPpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, Ppi);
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

// PublishCapsuleHob's body, which the entry takes inline: its one call would cost more bytes than the body.
// For a smaller frame, BaseAddress is read through a reference once the HOB exists, not kept across CreateHob.
__attribute__((always_inline)) inline EFI_STATUS CreateCapsuleHob(const EFI_PEI_SERVICES **PeiServices,
                                                                  const EFI_PHYSICAL_ADDRESS &BaseAddress,
                                                                  UINT64 Length) {
  VOID *Hob;  // read only after CreateHob says it wrote it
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

struct SINGLE_DATA_BLOCK {
  UINT32 Address;
  UINT32 Length;
};

// Counts the data entries of a list that passed CheckCapsuleBlockList, so the walk ends
// and no entry runs past 4 GiB. Only a capsule in exactly one data block, which can be
// copied whole inside the 32-bit address space, is taken up.
EFI_STATUS FindSingleDataBlock(UINT32 BlockList, SINGLE_DATA_BLOCK &Block) {
  UINT32 DataEntries = 0;
  UINT32 Entry = BlockList;
  UINT32 DataEntry = Entry;  // the data entry, when there is exactly one
  for (;;) {
    const UINT8 *Descriptor = DescriptorEntryAt(Entry);
    UINT64 Target = ReadEntryUnion(Descriptor);
    if (Target == 0) {
      break;
    }
    if (ReadEntryLength(Descriptor) == 0) {
      Entry = Low32Bits(Target);
      continue;
    }
    DataEntries++;
    DataEntry = Entry;
    Entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
  if (DataEntries != 1) {
    return EFI_NOT_FOUND;
  }
  // Fewer instructions: with one data entry the total length is its Length's low 32 bits, so no sum is kept.
  const UINT8 *Data = DescriptorEntryAt(DataEntry);
  UINT64 Length = ReadEntryLength(Data);
  UINT32 TotalLength = Low32Bits(Length);
  if (TotalLength == 0) {
    return EFI_NOT_FOUND;
  }
  // LiesBelow4GB(Address, Length) in 32 bits, for fewer bytes: TotalLength is not 0, so 0 - TotalLength is 2^32 - it.
  UINT32 Address = Low32Bits(ReadEntryUnion(Data));
  if ((Length >> 32) != 0 || Address > 0u - TotalLength) {
    return EFI_NOT_FOUND;
  }
  Block.Address = Address;
  Block.Length = TotalLength;
  return EFI_SUCCESS;
}

// Length rounded up to whole pages; Length is never 0 here, so (Length - 1) / 4096 + 1 cannot wrap.
// Fewer bytes than adding 1 when one of the low 12 bits is set, with the same count.
UINT32 PagesFor(UINT32 Length) { return ((Length - 1) >> EFI_PAGE_SHIFT) + 1; }

// The copy's address as AllocatePages writes it. The image keeps it at its stack's 4-byte alignment, which
// the processor allows for any load or store: the natural 8 would make the entry realign its frame (code, stack).
#if defined(CAPSULE_HANDOFF_FIRMWARE)
typedef EFI_PHYSICAL_ADDRESS STACK_PHYSICAL_ADDRESS __attribute__((aligned(4)));
#else
typedef EFI_PHYSICAL_ADDRESS STACK_PHYSICAL_ADDRESS;
#endif

// Copies the block into fresh runtime pages and publishes a capsule HOB over the copy.
// Anything but EFI_SUCCESS from AllocatePages, a warning included, ends the run with it.
EFI_STATUS CopyAndPublish(const EFI_PEI_SERVICES **PeiServices, const SINGLE_DATA_BLOCK &Block, UINT32 &CapsuleBase) {
  STACK_PHYSICAL_ADDRESS Copy;  // read only after AllocatePages says it wrote it
  EFI_STATUS Status = (*PeiServices)
                          ->AllocatePages(PeiServices, EfiRuntimeServicesData, PagesFor(Block.Length),
                                          reinterpret_cast<EFI_PHYSICAL_ADDRESS *>(&Copy));
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  (*PeiServices)
      ->CopyMem(PhysicalAddressToPointer(Low32Bits(Copy)), PhysicalAddressToPointer(Block.Address), Block.Length);
  Status = CreateCapsuleHob(PeiServices, Copy, Block.Length);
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
  SINGLE_DATA_BLOCK Block;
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
      !IsCapsuleGuid(static_cast<const EFI_GUID *>(PhysicalAddressToPointer(CapsuleBase)))) {
    return EFI_NOT_FOUND;
  }
  const VOID *Ppi = nullptr;
  EFI_STATUS Status = LocateFirstPpi(PeiServices, &gPeiCapsuleHandoffPpiGuid, Ppi);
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
  return CreateCapsuleHob(PeiServices, BaseAddress, Length);
}

extern "C" EFI_STATUS EFIAPI CapsuleHandoffPeimEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  if (!IsFlashUpdateBoot(PeiServices)) {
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
