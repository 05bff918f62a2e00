// The whole PEI services table as a PEI Foundation provides it (PI's current
// EFI_PEI_SERVICES: 28 slots after the header, up to FreePages), with one function-pointer
// type per slot, and the records its PPI and notification services take. The module sees
// only the prefix in pei/pei_services.h; a Foundation fills every slot.
#pragma once

#include "pei/pei_services.h"
#include "records/dependency.h"  // EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID

// Gives a Foundation the complete PEI services table to fill, with the callback types its slots
// hold and the two I/O structures its CpuIo and PciCfg slots point to. Callers reach a service
// through a pointer to the table pointer, and many services take that same double pointer as their
// first argument so that they can call others in turn. Callers depend on the position of each
// slot, not its name, so the closing asserts tie this table to the shorter EFI_PEI_SERVICES. The
// forward declarations are needed because the callback types name structures that hold those same
// callbacks.
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// An alias of VOID *, as EFI_PEI_FILE_HANDLE is, so the compiler accepts a volume handle where a
// file handle belongs; check the argument order by eye.
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_RESET_TYPE;

// No count is passed: the list ends at the descriptor whose Flags carry
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle goes both ways: the previous file in, the next one out, so a search loop passes the
// same variable again.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
// Both 64-bit values take two stack words each on IA32, so this call has five argument words.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(const EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
// The size comes before the value, the reverse of C's memset.
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(const EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
// The file and volume information records are opaque here: no Foundation stand-in of
// this project fills them.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle, VOID *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
// Adds to EFI_PEI_FFS_FIND_SECTION_DATA2 an instance number, for files with several sections of
// one type, and an authentication status for the section found.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(const EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                                           UINT32 *AuthenticationStatus);
// The same type as EFI_PEI_FFS_GET_FILE_INFO, so the compiler cannot tell the two slots apart;
// only the record behind FileInfo differs.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle, VOID *FileInfo);
// Returns nothing, unlike EFI_PEI_RESET_SYSTEM, so a caller gets no status back.
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID *ResetData);
// Pages counts 4 KiB units, not bytes: 3 pages are 0x3000 bytes from Memory.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(const EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                                               UINTN Pages);

// Receives the descriptor it was registered with and the PPI's interface, so one function can
// serve several descriptors by looking at Guid.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES **PeiServices,
                                                        const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

// The same three-word shape as EFI_PEI_PPI_DESCRIPTOR, but the last word is a function to call
// instead of an interface; the notify bits in Flags tell the two apart.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  // Held by address, so the GUID has to stay in place for as long as the descriptor is in use.
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
// No padding between or after the members, so a list can be walked as an array: 12 bytes an entry
// on IA32, 24 with 64-bit pointers.
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 3 * sizeof(VOID *));

// EFI_PEI_CPU_IO_PPI and EFI_PEI_PCI_CFG2_PPI, which the table points to.
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;
typedef UINT32 EFI_PEI_CPU_IO_PPI_WIDTH;
typedef UINT32 EFI_PEI_PCI_CFG_PPI_WIDTH;

// Seven argument words on IA32, Address taking two. MACHINE_RING3_ARGUMENT_WORDS in
// machine/ring3.h must not fall below this, or the last arguments would not reach the service
// stack.
typedef EFI_STATUS(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM)(const EFI_PEI_SERVICES **PeiServices,
                                                      const EFI_PEI_CPU_IO_PPI *This, EFI_PEI_CPU_IO_PPI_WIDTH Width,
                                                      UINT64 Address, UINTN Count, VOID *Buffer);
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};
// The value read is the return value, which leaves no way to report a failure. The memory
// accessors use this type too.
typedef UINT8(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ8)(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_CPU_IO_PPI *This,
                                                   UINT64 Address);
typedef UINT16(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ16)(const EFI_PEI_SERVICES **PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef UINT32(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ32)(const EFI_PEI_SERVICES **PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
// On IA32 the result comes back in EDX:EAX, so whatever carries it back to the caller has to keep
// both registers.
typedef UINT64(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_READ64)(const EFI_PEI_SERVICES **PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE8)(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_CPU_IO_PPI *This,
                                                   UINT64 Address, UINT8 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE16)(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT16 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE32)(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT32 Data);
typedef VOID(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_WRITE64)(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT64 Data);

// Io and memory accessors of one width share a type, so swapping IoRead8 with MemRead8 still
// compiles; the order of the members has to be kept by hand.
struct EFI_PEI_CPU_IO_PPI {
  // Memory comes before I/O in these two pairs, but after it in the single-value accessors below.
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
  // Twelve pointers precede this one, two pairs and eight I/O accessors, which puts it at offset
  // 48 on IA32.
  EFI_PEI_CPU_IO_PPI_IO_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 MemWrite64;
};
// 4 pointers in the two pairs and 16 single-value accessors make 20, or 80 bytes on IA32. This
// checks the size, not the order.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 20 * sizeof(VOID *));

typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_IO)(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_PEI_PCI_CFG2_PPI *This, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                                    UINT64 Address, VOID *Buffer);
// SetBits and ClearBits are pointers to values of the given Width, not the values themselves.
typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_RW)(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_PEI_PCI_CFG2_PPI *This, EFI_PEI_PCI_CFG_PPI_WIDTH Width,
                                                    UINT64 Address, VOID *SetBits, VOID *ClearBits);
struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  // Plain data among the callbacks: each instance of the structure speaks for one PCI segment.
  UINT16 Segment;
};
// The offset is checked instead of the size because padding follows Segment: on IA32 it ends at
// byte 14, yet the structure takes 16.
static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Segment) == 3 * sizeof(VOID *));

// Slots in the order of the PI standard's EFI_PEI_SERVICES.
struct PEI_FOUNDATION_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Typed here but a VOID * in EFI_PEI_SERVICES; both are one pointer wide, so the slots after it
  // stay aligned between the two views.
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // This slot and the next hold pointers to structures, not functions: a call goes through
  // CpuIo->Mem.Read, say, and passes CpuIo itself as This.
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  // The first slot beyond the module's view, index 20, at offset 104 on IA32.
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// The module's view is this table's prefix, slot for slot.
static_assert(offsetof(PEI_FOUNDATION_SERVICES, LocatePpi) == offsetof(EFI_PEI_SERVICES, LocatePpi));
// These comparisons catch a slot added or dropped ahead of the one named. Two neighbours not named
// here, such as FfsFindNextVolume and FfsFindNextFile, could trade places unnoticed.
static_assert(offsetof(PEI_FOUNDATION_SERVICES, GetBootMode) == offsetof(EFI_PEI_SERVICES, GetBootMode));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, SetBootMode) == offsetof(EFI_PEI_SERVICES, SetBootMode));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, GetHobList) == offsetof(EFI_PEI_SERVICES, GetHobList));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, CreateHob) == offsetof(EFI_PEI_SERVICES, CreateHob));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, AllocatePages) == offsetof(EFI_PEI_SERVICES, AllocatePages));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, CopyMem) == offsetof(EFI_PEI_SERVICES, CopyMem));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, ReportStatusCode) == offsetof(EFI_PEI_SERVICES, ReportStatusCode));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, PciCfg) == offsetof(EFI_PEI_SERVICES, PciCfg));
// The module's view ends exactly where this slot starts, so nothing lies between the prefix and
// the rest.
static_assert(offsetof(PEI_FOUNDATION_SERVICES, FfsFindFileByName) == sizeof(EFI_PEI_SERVICES));
static_assert(offsetof(PEI_FOUNDATION_SERVICES, FreePages) == 24 + 27 * PEI_SERVICE_SLOT);
// FreePages is index 27 and the last: 24 + 28 * 4 = 136 bytes on IA32, 248 with 64-bit pointers.
static_assert(sizeof(PEI_FOUNDATION_SERVICES) == 24 + 28 * PEI_SERVICE_SLOT);
