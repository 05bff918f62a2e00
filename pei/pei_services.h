// The PEI services table as the module sees it: the PI standard's EFI_PEI_SERVICES up to
// PciCfg, with one function-pointer type per slot it calls. The slots it does not call
// are opaque pointers, so that the table keeps the standard's shape; the whole table, as a
// Foundation provides it, is in pei/foundation_services.h.
#pragma once

#include "records/base_types.h"
#include "records/boot_mode.h"
#include "records/guid.h"
#include "records/hob.h"
#include "records/status.h"
#include "records/status_code.h"

// Gives the module typed access to the PEI services it calls, and defines the descriptors by which
// PPIs are published and located. A caller reads a slot through the pointer to the table pointer
// and hands that same double pointer back as the first argument; CopyMem is the exception and
// takes none. Because a Foundation lays the table out independently, the asserts pin the header,
// the descriptor and each slot that has a callback type.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed with this field taken as zero, over HeaderSize bytes, so changing any slot the size
  // covers makes the stored value stale.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 && offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// Stored little-endian, so the low byte 0x50, the letter P, comes first in memory and the text
// reads forwards.
inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  // Untyped: the GUID alone tells which structure to cast it to.
  VOID *Ppi;
};

static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == sizeof(UINTN));
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * sizeof(VOID *));

inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// A mask of the two notify bits, 0x20 | 0x40, for telling a notification entry from a PPI entry.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Set on the last entry that counts, along with its kind, not on an empty one after it: a list of
// one PPI has Flags 0x80000010.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_SERVICES;

typedef VOID *EFI_PEI_FILE_HANDLE;

// Instance counts from 0 among the PPIs installed under the same GUID.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES **PeiServices, VOID **HobList);
// Length covers the HOB's own header as well as its data, and 16 bits cap the whole at 65535
// bytes.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length,
                                               VOID **Hob);
// Memory receives a 64-bit address even on IA32, so the variable passed must be eight bytes wide.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(const EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// Source is not const, so copying from constant data needs a cast.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data);

// Slots in the order of the PI standard's EFI_PEI_SERVICES.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *InstallPpi;
  VOID *ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  VOID *NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  VOID *FfsFindNextVolume;
  VOID *FfsFindNextFile;
  VOID *FfsFindSectionData;
  VOID *InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  VOID *AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  VOID *SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  VOID *ResetSystem;
  VOID *CpuIo;
  VOID *PciCfg;
};

// 4 bytes on IA32 and 8 on a 64-bit host; counting in slots lets the same asserts hold in both
// builds.
inline constexpr size_t PEI_SERVICE_SLOT = sizeof(VOID *);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 24 + 2 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 24 + 4 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 24 + 5 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 24 + 6 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 24 + 7 * PEI_SERVICE_SLOT);
// Twelve slots come before it, so offset 72 on IA32; a slot left out above would move it and fail
// here.
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 24 + 12 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 24 + 14 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 24 + 16 * PEI_SERVICE_SLOT);
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 24 + 19 * PEI_SERVICE_SLOT);
// 104 bytes on IA32. The full table's FfsFindFileByName is asserted to start at this size, so
// growing this view means updating that assert too.
static_assert(sizeof(EFI_PEI_SERVICES) == 24 + 20 * PEI_SERVICE_SLOT);

// The shape of a PEIM's entry point (EFI_PEIM_ENTRY_POINT2).
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);
