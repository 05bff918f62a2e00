// The PEI Foundation, written once and freestanding: the services table with every slot of
// the PI standard, the HOB list with its PHIT, the PPI database with its notifications, pages
// handed out top down with a memory-allocation HOB for each run of them, pool, copies, status
// codes, the read-only variable PPI over given variables and authenticated variable stores,
// injected failures, and the event stream of everything asked of it. Its state is the one
// PEI_FOUNDATION record its port hands it; what differs between machines (where memory is,
// which pages may be read, where a record goes, how an entry is called) is the port's, a
// small table of functions. It knows no PEIM, file or variable by name.
#pragma once

#include "flash/variable_store_reader.h"
#include "foundation/event_stream.h"
#include "pei/foundation_services.h"
#include "pei/read_only_variable2_ppi.h"
#include "pei/read_only_variable_ppi.h"

inline constexpr UINT32 PEI_FOUNDATION_PPI_LIMIT = 128;
inline constexpr UINT32 PEI_FOUNDATION_NOTIFY_LIMIT = 64;
inline constexpr UINT32 PEI_FOUNDATION_FAIL_LIMIT = 64;
inline constexpr UINT32 PEI_FOUNDATION_VARIABLE_LIMIT = 16;
inline constexpr UINT32 PEI_FOUNDATION_STORE_LIMIT = 2;
// HOBs created and copies made whose state the end of a run reports.
inline constexpr UINT32 PEI_FOUNDATION_TRACKED_LIMIT = 1024;
// A variable name is recorded up to this many characters.
inline constexpr UINT32 PEI_FOUNDATION_NAME_LIMIT = 1024;
inline constexpr UINT32 PEI_FOUNDATION_CALL_BUFFER_SIZE = 4096;

// What a machine supplies. Context is handed back to every function.
struct PEI_FOUNDATION_PORT {
  VOID *Context;
  // The one place a physical address becomes a pointer.
  VOID *(*AddressToPointer)(VOID *Context, UINT64 Address);
  // And back: FALSE for memory of the caller's own, outside the platform's physical memory.
  BOOLEAN (*PointerToAddress)(VOID *Context, const VOID *Pointer, UINT64 *Address);
  // The guard: TRUE when Length bytes from Address can be read without a fault.
  BOOLEAN (*Readable)(VOID *Context, UINT64 Address, UINT64 Length);
  // Frames for Pages pages from Address, which AllocatePages hands out zeroed; FALSE when the
  // machine has none left.
  BOOLEAN (*GivePages)(VOID *Context, UINT64 Address, UINT64 Pages);
  // CopyMem's and SetMem's work, as the machine moves bytes fastest: overlapping ranges are
  // copied as if through a buffer.
  VOID (*CopyMemory)(VOID *Context, VOID *Destination, const VOID *Source, UINTN Length);
  VOID (*FillMemory)(VOID *Context, VOID *Buffer, UINTN Length, UINT8 Value);
  // Writes one record of the stream.
  VOID (*WriteEvent)(VOID *Context, UINT16 Type, const VOID *Body, UINT16 Length);
  // Calls an entry, as the port knows it (an address in place or in a copy, or a host
  // function), with File and Services as its arguments; where the port can, it writes the
  // stack pointer at the call to *ArgumentsAt, from which every service measures the stack.
  EFI_STATUS (*CallEntry)(VOID *Context, UINT64 Entry, EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES **Services,
                          UINTN *ArgumentsAt);
  // Calls a notification a PEIM registered, as the port calls a PEIM's code.
  EFI_STATUS (*CallNotify)(VOID *Context, EFI_PEIM_NOTIFY_ENTRY_POINT Notify, const EFI_PEI_SERVICES **Services,
                           const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi);
  // Ends the run at once: a service was called with a services pointer the Foundation never gave.
  VOID (*Abandon)(VOID *Context);
  // The guard over what a PEIM hands the Foundation: returns when the PEIM itself could read
  // (or, with Write, write) Length bytes at Pointer; otherwise ends the run with a fault at
  // the first byte it could not, and does not return. Every pointer a PEIM gives, and every
  // descriptor or GUID it installed, is reached only after it.
  VOID (*Guard)(VOID *Context, const VOID *Pointer, UINTN Length, BOOLEAN Write);
};

// Where the Foundation keeps its HOB list and the permanent memory it hands out pages from.
struct PEI_FOUNDATION_LAYOUT {
  UINT32 HobList;
  UINT32 HobListSize;
  UINT32 MemoryBottom;
  UINT32 MemoryTop;
};

// A variable the platform gives, served before any store.
struct PEI_FOUNDATION_VARIABLE {
  const CHAR16 *Name;
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  const UINT8 *Data;
  UINT32 DataSize;
};

struct PEI_FOUNDATION_FAILURE {
  FOUNDATION_SERVICE Service;
  EFI_STATUS Status;
};

// What of the Foundation a PEIM reads: the services table and the Foundation's own PPIs. The
// port places it where a PEIM may read it and nothing else of the Foundation lies.
struct PEI_FOUNDATION_INTERFACES {
  PEI_FOUNDATION_SERVICES Table;
  EFI_PEI_CPU_IO_PPI CpuIo;
  EFI_PEI_PCI_CFG2_PPI PciCfg;
  EFI_PEI_READ_ONLY_VARIABLE_PPI VariablePpi;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Variable2Ppi;  // foundation/variable2_ppi
};

struct PEI_FOUNDATION {
  PEI_FOUNDATION_INTERFACES *Interfaces;
  PEI_FOUNDATION_PORT Port;
  PEI_FOUNDATION_LAYOUT Layout;
  const EFI_PEI_SERVICES **Services;  // what every PEIM is given, where the port keeps it
  EFI_BOOT_MODE BootMode;
  UINT32 HobEnd;  // where the end HOB lies
  UINT64 FreeMemoryTop;
  UINT32 PpiCount;
  const EFI_PEI_PPI_DESCRIPTOR *Ppis[PEI_FOUNDATION_PPI_LIMIT];
  UINT32 NotifyCount;
  const EFI_PEI_NOTIFY_DESCRIPTOR *Notifications[PEI_FOUNDATION_NOTIFY_LIMIT];
  UINT32 FailCount;
  PEI_FOUNDATION_FAILURE Failures[PEI_FOUNDATION_FAIL_LIMIT];
  UINT32 VariableCount;
  PEI_FOUNDATION_VARIABLE Variables[PEI_FOUNDATION_VARIABLE_LIMIT];
  UINT32 StoreCount;
  VARIABLE_STORE Stores[PEI_FOUNDATION_STORE_LIMIT];
  BOOLEAN Running;
  UINTN EntryStackTop;
  UINTN DeepestStack;
  UINT32 CallCount;
  UINT32 CreatedCount;
  FOUNDATION_HOB_CREATED_EVENT Created[PEI_FOUNDATION_TRACKED_LIMIT];
  UINT32 CopyCount;
  UINT64 CopyDestinations[PEI_FOUNDATION_TRACKED_LIMIT];
  UINT32 CallLength;
  UINT16 CallValueCount;
  UINT8 CallBuffer[PEI_FOUNDATION_CALL_BUFFER_SIZE];
};

// Length bytes from From to To, overlapping ranges as if through a buffer, and Length bytes
// of Value at To: the Foundation's own copy and fill (whole words where the ends allow), for a
// port that has none faster.
VOID PeiFoundationMoveBytes(VOID *To, const VOID *From, UINTN Length);
VOID PeiFoundationFillBytes(VOID *To, UINTN Length, UINT8 Value);

// The Foundation of the run under way, for the slots a PEIM calls without a services
// pointer (CopyMem, SetMem and the slots of no service), and the one a services pointer is
// checked against before anything it points at is read. Each port defines it.
extern "C" PEI_FOUNDATION *PeiFoundationOfRun();

// Every function of the Foundation's interfaces a PEIM may call, each handed to Publish: the
// slots of the services table and the functions of the Foundation's own PPIs. Written once
// here, so that each port lets a confined PEIM call exactly these.
typedef VOID (*PEI_FOUNDATION_PUBLISH)(VOID *Context, UINTN Function);
VOID PeiFoundationPublishEntries(const PEI_FOUNDATION_INTERFACES *Interfaces, PEI_FOUNDATION_PUBLISH Publish,
                                 VOID *Context);

// Sets up the interfaces, the PHIT HOB and the end HOB; Services is where the port keeps the
// pointer every PEIM is given. The boot mode is written to the PHIT.
VOID PeiFoundationStart(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_PORT *Port,
                        const PEI_FOUNDATION_LAYOUT *Layout, PEI_FOUNDATION_INTERFACES *Interfaces,
                        const EFI_PEI_SERVICES **Services, EFI_BOOT_MODE BootMode);

// Setting up a boot, none of it recorded.
VOID PeiFoundationSetBootMode(PEI_FOUNDATION *Foundation, EFI_BOOT_MODE BootMode);
// A HOB after the PHIT HOB: type 0x0008 is a CAPSULE_VOLUME_HOB over Length bytes at Base;
// any other type a HOB of HobLength Length with a zero body (a Length below 8 is written as
// given, and the next HOB follows the 8-byte header). FALSE when it does not fit.
BOOLEAN PeiFoundationInsertHob(PEI_FOUNDATION *Foundation, UINT16 Type, UINT64 Base, UINT64 Length);
// An error makes the service do nothing and return it; a warning is returned after the
// service did its work. A second failure of a service replaces the first. FALSE when full.
BOOLEAN PeiFoundationFail(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service, EFI_STATUS Status);
// The list is installed as InstallPpi installs it, notifications and all; the descriptors
// stay the caller's.
EFI_STATUS PeiFoundationInstallPpi(PEI_FOUNDATION *Foundation, const EFI_PEI_PPI_DESCRIPTOR *List);
// Every descriptor of that GUID leaves the database.
VOID PeiFoundationRemovePpi(PEI_FOUNDATION *Foundation, const EFI_GUID *Guid);
BOOLEAN PeiFoundationPpiInstalled(const PEI_FOUNDATION *Foundation, const EFI_GUID *Guid);
// A variable served before the stores; the name and data stay the caller's. A given name and
// vendor replace what was given before. FALSE when full.
BOOLEAN PeiFoundationGiveVariable(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_VARIABLE *Variable);
// Stores are searched in the order they were added. FALSE when full.
BOOLEAN PeiFoundationAddStore(PEI_FOUNDATION *Foundation, const VARIABLE_STORE *Store);
VOID PeiFoundationForgetStores(PEI_FOUNDATION *Foundation);
// What GetVariable would give for the variable: FALSE when there is none.
BOOLEAN PeiFoundationFindVariable(const PEI_FOUNDATION *Foundation, const CHAR16 *Name, const EFI_GUID *VendorGuid,
                                  PEI_FOUNDATION_VARIABLE *Found);

// A run: Begin, the PEIM's work, and End, which writes what the run left (the boot mode, the
// deepest stack, the first bytes of each HOB created and at each copy's destination) and how
// it ended, then the end record. RunEntry does all three, calling the entry through the port.
VOID PeiFoundationBeginRun(PEI_FOUNDATION *Foundation);
inline constexpr UINT32 PEI_FOUNDATION_END_RETURNED = 0;
inline constexpr UINT32 PEI_FOUNDATION_END_FAULTED = 1;  // Address; Instruction when HasInstruction
inline constexpr UINT32 PEI_FOUNDATION_END_STOPPED = 2;  // neither: the run ended some other way
struct PEI_FOUNDATION_RUN_END {
  UINT32 How;
  EFI_STATUS Status;
  UINT64 Address;
  UINT64 Instruction;
  BOOLEAN HasInstruction;
  UINT32 Bound;  // FAULTED: the port's bound the fault stands for (FOUNDATION_BOUND_*), and its value
  UINT32 Limit;
};
VOID PeiFoundationEndRun(PEI_FOUNDATION *Foundation, const PEI_FOUNDATION_RUN_END *End);
EFI_STATUS PeiFoundationRunEntry(PEI_FOUNDATION *Foundation, UINT64 Entry, EFI_PEI_FILE_HANDLE File);
// Starts the records of the next run afresh (a platform that runs many entries).
VOID PeiFoundationForgetEvents(PEI_FOUNDATION *Foundation);

// Recording a call of a PPI's function that lies outside the Foundation (a stand-in's):
// OpenService opens it as every service of the Foundation opens (the Foundation of the
// services pointer, the stack noted; a pointer the Foundation never gave ends the run), and
// RecordPpiCall writes the call whole once the function is done, numbered among the run's
// calls: the PPI, the function's place in it, each argument's Value and Kind (the Foundation
// adds the first bytes at each Address) and the status, which it returns. Arguments past
// FOUNDATION_PPI_ARGUMENT_LIMIT are not recorded.
PEI_FOUNDATION *PeiFoundationOpenService(const EFI_PEI_SERVICES **PeiServices, const VOID *FirstArgument);
EFI_STATUS PeiFoundationTracePpiCall(PEI_FOUNDATION *Foundation, const EFI_GUID *Ppi, UINT8 Function,
                                      const FOUNDATION_PPI_ARGUMENT *Arguments, UINT32 ArgumentCount,
                                      EFI_STATUS Status);
// The records of the Foundation's own services, which its families write.
VOID PeiFoundationNoteStack(PEI_FOUNDATION *Foundation, const VOID *FirstArgument);
VOID PeiFoundationBeginValues(PEI_FOUNDATION *Foundation);
UINT32 PeiFoundationTraceCall(PEI_FOUNDATION *Foundation, FOUNDATION_SERVICE Service);
EFI_STATUS PeiFoundationFinish(PEI_FOUNDATION *Foundation, UINT32 Call, FOUNDATION_SERVICE Service,
                               EFI_STATUS Status);
// The first 16 bytes at Address where they can be read, in a record whose Address field says Named.
FOUNDATION_BYTES_AT_EVENT PeiFoundationBytesAt(PEI_FOUNDATION *Foundation, UINT64 Address, UINT32 Named);
VOID PeiFoundationWriteEvent(PEI_FOUNDATION *Foundation, UINT16 Type, const VOID *Body, UINT16 Length);
