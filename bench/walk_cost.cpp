// The cost of the module's two walks of a descriptor list, counted in instructions: a
// 32-bit program, the module built at -Oz as the image is, run under callgrind by
// scripts/walk-cost. RunModule is the module's run on a list of kEntries data entries (the
// check, then the count, then EFI_NOT_FOUND); RunBareWalks is two walks of the same list
// that only follow its entries, the least any two walks can do.
//
//   walk_cost module|bare
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capsule_handoff/capsule_handoff.h"
#include "pei/read_only_variable_ppi.h"
#include "records/capsule.h"

namespace {

constexpr UINT32 kEntries = 1000000;

UINT32 gList = 0;

EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  *BootMode = BOOT_ON_FLASH_UPDATE;
  return EFI_SUCCESS;
}

const EFI_HOB_GENERIC_HEADER kEndHob = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **, VOID **HobList) {
  *HobList = const_cast<EFI_HOB_GENERIC_HEADER *>(&kEndHob);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **, const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *DataSize,
                              VOID *Data) {
  UINT64 Value = gList;
  memcpy(Data, &Value, sizeof(Value));
  *DataSize = sizeof(Value);
  return EFI_SUCCESS;
}

const EFI_PEI_READ_ONLY_VARIABLE_PPI kVariables = {GetVariable, nullptr};

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN, EFI_PEI_PPI_DESCRIPTOR **, VOID **Ppi) {
  *Ppi = const_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(&kVariables);
  return EFI_SUCCESS;
}

// Follows the entries and nothing else.
__attribute__((noinline)) UINT32 BareWalk(UINT32 Entry) {
  for (;;) {
    const auto *Descriptor = reinterpret_cast<const EFI_CAPSULE_BLOCK_DESCRIPTOR *>(static_cast<UINTN>(Entry));
    UINT64 Target = Descriptor->Union.DataBlock;
    if (Target == 0) {
      return Entry;
    }
    if (Descriptor->Length == 0) {
      Entry = Low32Bits(Target);
      continue;
    }
    Entry += sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR);
  }
}

}  // namespace

// What callgrind counts: scripts/walk-cost collects inside these two alone.
extern "C" __attribute__((noinline)) EFI_STATUS RunModule(const EFI_PEI_SERVICES **PeiServices) {
  return CapsuleHandoffPeimEntry(nullptr, PeiServices);
}

extern "C" __attribute__((noinline)) UINT32 RunBareWalks(UINT32 List) {
  volatile UINT32 Ends[2];  // kept, so that the second walk is not folded into the first
  Ends[0] = BareWalk(List);
  Ends[1] = BareWalk(List);
  return Ends[0] ^ Ends[1];
}

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "module") != 0 && strcmp(argv[1], "bare") != 0)) {
    fprintf(stderr, "usage: walk_cost module|bare\n");
    return 2;
  }
  // kEntries data entries and an end entry; the first block holds a capsule header that
  // passes the check, and every entry names it.
  static EFI_CAPSULE_HEADER Header = {EFI_CAPSULE_GUID, sizeof(EFI_CAPSULE_HEADER), CAPSULE_FLAGS_PERSIST_ACROSS_RESET,
                                      sizeof(EFI_CAPSULE_HEADER)};
  auto *List = static_cast<EFI_CAPSULE_BLOCK_DESCRIPTOR *>(calloc(kEntries + 1, sizeof(EFI_CAPSULE_BLOCK_DESCRIPTOR)));
  if (List == nullptr) {
    fprintf(stderr, "walk_cost: no memory for the list\n");
    return 1;
  }
  for (UINT32 i = 0; i < kEntries; ++i) {
    List[i].Length = sizeof(Header);
    List[i].Union.DataBlock = reinterpret_cast<UINTN>(&Header);
  }
  gList = static_cast<UINT32>(reinterpret_cast<UINTN>(List));

  static EFI_PEI_SERVICES Table;
  Table.GetBootMode = GetBootMode;
  Table.GetHobList = GetHobList;
  Table.LocatePpi = LocatePpi;
  const EFI_PEI_SERVICES *Services = &Table;
  if (strcmp(argv[1], "module") == 0) {
    EFI_STATUS Status = RunModule(&Services);
    if (Status != EFI_NOT_FOUND) {
      fprintf(stderr, "walk_cost: the module returned 0x%08X, not EFI_NOT_FOUND\n", Status);
      return 1;
    }
  } else if (RunBareWalks(gList) != 0) {
    return 1;
  }
  printf("%u entries\n", kEntries);
  return 0;
}
