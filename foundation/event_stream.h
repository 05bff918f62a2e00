// The one event stream a PEI Foundation writes of a run: every service call with its
// arguments and outputs, every call of a PPI installed from outside the Foundation (by its
// GUID and the function's place), status codes, pages, copies, HOBs created, what the run left
// (the boot mode, the stack, the first bytes of each HOB created and at each copy's
// destination), and how it ended. What a PPI's call or those bytes mean to an application is
// the host's to say. The host platform, the confined 32-bit child and the emulated PC's
// test firmware write the same events; the host reads all of them with one decoder
// (sim/event_codec). Each event is a FOUNDATION_EVENT_HEADER and then Length bytes of
// body; every field is little-endian and the events lie unaligned, one after another.
//
// Adding an event: a type below, its body here with its size pinned, a writer where the
// Foundation does the thing, and its case in the decoder. Adding a service or a field: one
// line in FOUNDATION_SERVICE or FOUNDATION_FIELD, and its name in report/names.
#pragma once

#include "records/base_types.h"
#include "records/guid.h"

struct FOUNDATION_EVENT_HEADER {
  UINT16 Type;
  UINT16 Length;  // of the body that follows
};
static_assert(sizeof(FOUNDATION_EVENT_HEADER) == 4);

// Every slot of the PI standard's EFI_PEI_SERVICES in its order, then the services of the
// Foundation's own PPIs. A PPI installed from outside is traced by its GUID instead
// (FOUNDATION_EVENT_PPI_CALL).
enum class FOUNDATION_SERVICE : UINT8 {
  InstallPpi,
  ReInstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  SetBootMode,
  GetHobList,
  CreateHob,
  FfsFindNextVolume,
  FfsFindNextFile,
  FfsFindSectionData,
  InstallPeiMemory,
  AllocatePages,
  AllocatePool,
  CopyMem,
  SetMem,
  ReportStatusCode,
  ResetSystem,
  CpuIo,
  PciCfg,
  FfsFindFileByName,
  FfsGetFileInfo,
  FfsGetVolumeInfo,
  RegisterForShadow,
  FindSectionData3,
  FfsGetFileInfo2,
  ResetSystem2,
  FreePages,
  GetVariable,
  GetNextVariableName,
};
inline constexpr FOUNDATION_SERVICE FOUNDATION_SERVICE_LAST = FOUNDATION_SERVICE::GetNextVariableName;

// The name of an argument or output, as the PI standard names the parameter.
enum class FOUNDATION_FIELD : UINT8 {
  PpiList,
  OldPpi,
  NewPpi,
  NotifyList,
  Guid,
  Instance,
  BootMode,
  HobList,
  Type,
  Length,
  Hob,
  MemoryType,
  Pages,
  Memory,
  Destination,
  Source,
  Value,
  CallerId,
  Data,
  VariableName,
  VendorGuid,
  DataSize,
  Size,
  Buffer,
};
inline constexpr FOUNDATION_FIELD FOUNDATION_FIELD_LAST = FOUNDATION_FIELD::Buffer;

// How a value reads, and what its payload is.
enum class FOUNDATION_VALUE_KIND : UINT8 {
  Null,            // a NULL pointer; no payload
  Address,         // a physical address, or a pointer into the platform's memory: UINT64
  Number,          // a length, size, type or mode: UINT64
  Count,           // an instance or memory type, read in decimal: UINT64
  Code,            // a 32-bit status code type or value: UINT64
  Guid,            // the 16 bytes the pointer pointed at
  UnreadableGuid,  // a GUID pointer into memory nothing placed: its address, UINT64
  Name,            // UTF-16 characters, without the terminating zero
  HostPointer,     // a pointer to the caller's own memory, outside the platform's; no payload
};
inline constexpr FOUNDATION_VALUE_KIND FOUNDATION_VALUE_KIND_LAST = FOUNDATION_VALUE_KIND::HostPointer;

// The event types. The emulated PC's harness writes events of its own (machine/
// machine_protocol.h) below FOUNDATION_EVENT_FIRST on the same console.
inline constexpr UINT16 FOUNDATION_EVENT_FIRST = 0x100;
inline constexpr UINT16 FOUNDATION_EVENT_CALL = 0x100;         // FOUNDATION_CALL_EVENT, then the arguments
inline constexpr UINT16 FOUNDATION_EVENT_CALL_END = 0x101;     // FOUNDATION_CALL_EVENT, then the outputs
inline constexpr UINT16 FOUNDATION_EVENT_STATUS_CODE = 0x102;  // FOUNDATION_STATUS_CODE_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_ALLOCATION = 0x103;   // FOUNDATION_ALLOCATION_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_COPY = 0x104;         // FOUNDATION_COPY_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_HOB_CREATED = 0x105;  // FOUNDATION_HOB_CREATED_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_PPI_CALL = 0x106;     // FOUNDATION_PPI_CALL_EVENT, then its arguments
// What the run left, written when it ends, before how it ended.
inline constexpr UINT16 FOUNDATION_EVENT_RUN_STATE = 0x107;  // FOUNDATION_RUN_STATE_EVENT
// FOUNDATION_BYTES_AT_EVENT, Address = the HOB's index among those created: the first 16
// bytes of its body, for each HOB created whose body holds 16.
inline constexpr UINT16 FOUNDATION_EVENT_HOB_LEFT = 0x108;
// FOUNDATION_BYTES_AT_EVENT, Address = the copy's index: the first 16 bytes at its destination.
inline constexpr UINT16 FOUNDATION_EVENT_COPY_LEFT = 0x109;
// How the run ended: the entry returned, or an access faulted.
inline constexpr UINT16 FOUNDATION_EVENT_RETURNED = 0x10A;  // FOUNDATION_RETURNED_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_FAULTED = 0x10B;   // FOUNDATION_FAULTED_EVENT
// The emulated PC's platform: the PEIM it dispatched, and across a warm reset, the first boot's
// last event and the second boot's choice of boot mode.
inline constexpr UINT16 FOUNDATION_EVENT_DISPATCHED = 0x10C;        // FOUNDATION_DISPATCHED_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_WARM_RESET = 0x10D;        // the marker's address (UINT32)
inline constexpr UINT16 FOUNDATION_EVENT_BOOT_MODE_CHOSEN = 0x10E;  // FOUNDATION_BOOT_MODE_CHOSEN_EVENT
// The last event of a whole run's stream, so that a stream cut between two events is
// told from a whole one. No body.
inline constexpr UINT16 FOUNDATION_EVENT_END = 0x10F;
// A dispatch from flash: the dispatch, each range of flash mapped read-only, each name of the
// a priori file, each PEIM with its expression and verdict; then each PEIM's run in call
// order, a FOUNDATION_EVENT_PEIM_RUN followed by that run's events up to its end event;
// and the passes, the last event of a dispatch's stream.
inline constexpr UINT16 FOUNDATION_EVENT_DISPATCH = 0x110;      // FOUNDATION_DISPATCH_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_READ_ONLY = 0x111;     // FOUNDATION_RANGE_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_A_PRIORI = 0x112;      // EFI_GUID
inline constexpr UINT16 FOUNDATION_EVENT_PEIM = 0x113;          // FOUNDATION_PEIM_EVENT, its opcodes, the PPIs absent
inline constexpr UINT16 FOUNDATION_EVENT_PEIM_RUN = 0x114;      // FOUNDATION_PEIM_RUN_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_DISPATCH_END = 0x115;  // FOUNDATION_DISPATCH_END_EVENT
inline constexpr UINT16 FOUNDATION_EVENT_LAST = FOUNDATION_EVENT_DISPATCH_END;

// A call. FOUNDATION_EVENT_CALL comes before the service works, with the arguments;
// FOUNDATION_EVENT_CALL_END once it is done (after any notification it set off), with the
// outputs and the status. Index counts the calls of the run from 0; an end names the call it
// ends, and a later end of the same call settles its status again.
inline constexpr UINT8 FOUNDATION_CALL_HAS_STATUS = 0x1;
inline constexpr UINT8 FOUNDATION_CALL_UNSUPPORTED = 0x2;
struct FOUNDATION_CALL_EVENT {
  UINT32 Index;
  UINT8 Service;  // a FOUNDATION_SERVICE
  UINT8 Flags;    // FOUNDATION_CALL_* (end events only)
  UINT16 ValueCount;
  UINT32 Status;
};
static_assert(sizeof(FOUNDATION_CALL_EVENT) == 12);

// Each value of a call: this header, then Length bytes of payload.
struct FOUNDATION_CALL_VALUE {
  UINT8 Field;  // a FOUNDATION_FIELD
  UINT8 Kind;   // a FOUNDATION_VALUE_KIND
  UINT16 Length;
};
static_assert(sizeof(FOUNDATION_CALL_VALUE) == 4);

// A call of a function of a PPI installed from outside the Foundation, in one event once it
// returned: the PPI's GUID, the function's place in the PPI's structure (from 0), the
// arguments after the services pointer, each a FOUNDATION_PPI_ARGUMENT, and the status.
// Index counts it among the run's calls, as a service call's does.
inline constexpr UINT32 FOUNDATION_PPI_ARGUMENT_LIMIT = 8;
struct FOUNDATION_PPI_CALL_EVENT {
  UINT32 Index;
  EFI_GUID Ppi;
  UINT8 Function;
  UINT8 Reserved;
  UINT16 ArgumentCount;
  UINT32 Status;
};
static_assert(sizeof(FOUNDATION_PPI_CALL_EVENT) == 28);
static_assert(offsetof(FOUNDATION_PPI_CALL_EVENT, Function) == 20);

// An argument: its value, read as Kind says (an Address, a Number, a Count or a Code), and for
// an Address the first 16 bytes it points at, when they can be read.
struct FOUNDATION_PPI_ARGUMENT {
  UINT64 Value;
  UINT8 Kind;      // a FOUNDATION_VALUE_KIND
  UINT8 Readable;  // 0 or 1; always 0 but for an Address
  UINT16 Reserved;
  UINT32 Reserved2;
  UINT8 Bytes[16];
};
static_assert(sizeof(FOUNDATION_PPI_ARGUMENT) == 32);
static_assert(offsetof(FOUNDATION_PPI_ARGUMENT, Bytes) == 16);

struct FOUNDATION_STATUS_CODE_EVENT {
  UINT32 Type;
  UINT32 Value;
  UINT32 Instance;
  UINT8 HasCaller;
  UINT8 WithData;
  UINT16 Reserved;
  UINT8 Caller[16];
};
static_assert(sizeof(FOUNDATION_STATUS_CODE_EVENT) == 32);

struct FOUNDATION_ALLOCATION_EVENT {
  UINT32 MemoryType;
  UINT32 Reserved;
  UINT64 Pages;
  UINT64 Address;
};
static_assert(sizeof(FOUNDATION_ALLOCATION_EVENT) == 24);

struct FOUNDATION_COPY_EVENT {
  UINT64 Destination;
  UINT64 Source;
  UINT64 Length;
};
static_assert(sizeof(FOUNDATION_COPY_EVENT) == 24);

struct FOUNDATION_HOB_CREATED_EVENT {
  UINT32 Address;
  UINT16 Type;
  UINT16 Length;
};
static_assert(sizeof(FOUNDATION_HOB_CREATED_EVENT) == 8);

// The first 16 bytes at Address, when they can be read.
struct FOUNDATION_BYTES_AT_EVENT {
  UINT32 Address;
  UINT32 Readable;  // 0 or 1
  UINT8 Bytes[16];
};
static_assert(sizeof(FOUNDATION_BYTES_AT_EVENT) == 24);

struct FOUNDATION_RUN_STATE_EVENT {
  UINT32 BootMode;
  UINT32 DeepestStack;  // bytes below the entry's return address at the deepest service call; 0 if not measured
};
static_assert(sizeof(FOUNDATION_RUN_STATE_EVENT) == 8);

struct FOUNDATION_RETURNED_EVENT {
  UINT32 Status;
};
static_assert(sizeof(FOUNDATION_RETURNED_EVENT) == 4);

inline constexpr UINT32 FOUNDATION_FAULT_HAS_INSTRUCTION = 0x1;
// The bound of what a port spends on a PEIM's behalf that a fault stands for: the call past
// it ends the run as a fault at the function it would have reached, and the bound says why.
inline constexpr UINT32 FOUNDATION_BOUND_NONE = 0;
// Calls into PEIM code under way (its entry, the notifications its service calls fire):
// Limit, the most the port follows.
inline constexpr UINT32 FOUNDATION_BOUND_CALL_NESTING = 1;
// Services under way, each called from a notification of the one before: Limit, the most.
inline constexpr UINT32 FOUNDATION_BOUND_SERVICE_NESTING = 2;
// A notification called a service with its stack pointer above where the PEIM called the
// service that fired it, over that service's frames. Limit 0.
inline constexpr UINT32 FOUNDATION_BOUND_SERVICE_FRAMES = 3;
// The stack the port runs services on: Limit, the bytes a service must find left on it.
inline constexpr UINT32 FOUNDATION_BOUND_SERVICE_STACK = 4;
inline constexpr UINT32 FOUNDATION_BOUND_LAST = FOUNDATION_BOUND_SERVICE_STACK;
struct FOUNDATION_FAULTED_EVENT {
  UINT64 Address;      // of the access that faulted
  UINT64 Instruction;  // that made it, where the port knows it
  UINT32 Flags;        // FOUNDATION_FAULT_*
  UINT32 Bound;        // FOUNDATION_BOUND_*
  UINT32 Limit;        // the bound's value
  UINT32 Reserved;
};
static_assert(sizeof(FOUNDATION_FAULTED_EVENT) == 32 && offsetof(FOUNDATION_FAULTED_EVENT, Limit) == 24);

struct FOUNDATION_DISPATCHED_EVENT {
  UINT32 EntryPoint;      // where it is called
  UINT32 PeiServices;     // what the entry receives
  UINT32 ServicesTable;   // what that address holds
  UINT32 DepexSatisfied;  // 0 when the file's dependency expression is false: its entry is not called
};
static_assert(sizeof(FOUNDATION_DISPATCHED_EVENT) == 16);

struct FOUNDATION_BOOT_MODE_CHOSEN_EVENT {
  UINT32 MarkerFound;
  UINT32 VariableFound;
  UINT32 BootMode;
  UINT32 PagesKept;  // pages mapped again as RAM kept them, their bytes not read
};
static_assert(sizeof(FOUNDATION_BOOT_MODE_CHOSEN_EVENT) == 16);

// How a PEIM's entry is called: the host function registered for its file's GUID, the TE
// image in place, or the TE image copied into RAM and relocated.
inline constexpr UINT32 FOUNDATION_EXECUTION_REGISTERED = 0;
inline constexpr UINT32 FOUNDATION_EXECUTION_IN_PLACE = 1;
inline constexpr UINT32 FOUNDATION_EXECUTION_RELOCATED = 2;

struct FOUNDATION_DISPATCH_EVENT {
  UINT64 FlashBase;
  UINT32 Execution;  // FOUNDATION_EXECUTION_*
  UINT32 Reserved;
};
static_assert(sizeof(FOUNDATION_DISPATCH_EVENT) == 16);

struct FOUNDATION_RANGE_EVENT {
  UINT64 Address;
  UINT64 Length;
};
static_assert(sizeof(FOUNDATION_RANGE_EVENT) == 16);

// A PEIM file of the flash: OpCount FOUNDATION_DEPENDENCY_OPs of its expression follow, then
// AbsentCount GUIDs, the PPIs it pushes that were not installed at its last evaluation.
inline constexpr UINT8 FOUNDATION_OUTCOME_RAN = 0;               // its entry was called
inline constexpr UINT8 FOUNDATION_OUTCOME_NEVER_SATISFIED = 1;   // its expression never held
inline constexpr UINT8 FOUNDATION_OUTCOME_NO_ENTRY = 2;          // no host entry for its GUID
inline constexpr UINT8 FOUNDATION_OUTCOME_NO_IMAGE = 3;          // no TE image
inline constexpr UINT8 FOUNDATION_OUTCOME_NOT_IA32 = 4;          // a TE image not for IA32
inline constexpr UINT8 FOUNDATION_OUTCOME_NOT_REBASED = 5;       // not rebased for where it lies: NeededBase
inline constexpr UINT8 FOUNDATION_OUTCOME_STOPPED = 6;           // an earlier PEIM faulted
struct FOUNDATION_PEIM_EVENT {
  UINT32 Volume;  // the indices of its volume and file in the flash
  UINT32 File;
  EFI_GUID Name;
  UINT64 Address;         // of the file
  UINT8 HasExpression;    // 0: no dependency section, so always dispatchable
  UINT8 Satisfied;        // at the last evaluation
  UINT8 APriori;          // named by the a priori file
  UINT8 Outcome;          // FOUNDATION_OUTCOME_*
  UINT16 OpCount;
  UINT16 AbsentCount;
  UINT64 NeededBase;
  UINT32 HasNeededBase;
  UINT32 Reserved;
};
static_assert(sizeof(FOUNDATION_PEIM_EVENT) == 56);

struct FOUNDATION_DEPENDENCY_OP {
  UINT8 Opcode;
  UINT8 Reserved[3];
  EFI_GUID Guid;  // for a PUSH; zero otherwise
};
static_assert(sizeof(FOUNDATION_DEPENDENCY_OP) == 20);

// Which of the image's addresses are known (none for a host entry).
inline constexpr UINT32 FOUNDATION_RUN_HAS_IMAGE_ADDRESS = 0x1;
inline constexpr UINT32 FOUNDATION_RUN_HAS_IMAGE_BASE = 0x2;
inline constexpr UINT32 FOUNDATION_RUN_HAS_ENTRY = 0x4;
struct FOUNDATION_PEIM_RUN_EVENT {
  UINT32 Peim;  // its index among the PEIM events
  UINT32 Pass;  // 1 for the first pass over the files
  UINT32 Execution;
  UINT32 Flags;  // FOUNDATION_RUN_HAS_*
  UINT64 ImageAddress;  // the TE header, in flash or in the copy
  UINT64 ImageBase;
  UINT64 Entry;
};
static_assert(sizeof(FOUNDATION_PEIM_RUN_EVENT) == 40);

struct FOUNDATION_DISPATCH_END_EVENT {
  UINT32 Passes;  // over the files, the last finding nothing new
  UINT32 Reserved;
};
static_assert(sizeof(FOUNDATION_DISPATCH_END_EVENT) == 8);
