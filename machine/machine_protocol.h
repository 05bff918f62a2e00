// What the host and the emulated-PC test firmware (a test harness, not product) exchange: the
// input file the firmware reads through fw_cfg, the events it writes to the debug console,
// and the codes it ends QEMU with. All fields are little-endian and unaligned in the streams.
#pragma once

#include "foundation/event_stream.h"
#include "records/base_types.h"
#include "records/guid.h"

// ---- The input: one fw_cfg file, a header and then entries, each a type, a length and a body.

inline constexpr char MACHINE_INPUT_NAME[] = "opt/capsule-handoff/input";

inline constexpr UINT32 MACHINE_INPUT_SIGNATURE = 0x494D4843;  // "CHMI"
inline constexpr UINT32 MACHINE_PROTOCOL_VERSION = 2;

struct MACHINE_INPUT_HEADER {
  UINT32 Signature;
  UINT32 Version;
  UINT32 FlashBase;   // the lowest address of the flash, which ends at 4 GiB
  UINT32 EntryCount;  // entries that follow
};
static_assert(sizeof(MACHINE_INPUT_HEADER) == 16);

struct MACHINE_INPUT_ENTRY {
  UINT16 Type;
  UINT16 Reserved;
  UINT32 Length;  // bytes of the body that follows
};
static_assert(sizeof(MACHINE_INPUT_ENTRY) == 8);

// Pages placed before the guard goes on, each in a RAM frame of its own, in the order given:
// body MACHINE_INPUT_PAGES_BODY and then PageCount * 4096 bytes.
inline constexpr UINT16 MACHINE_INPUT_PAGES = 1;
struct MACHINE_INPUT_PAGES_BODY {
  UINT32 Address;  // page-aligned
  UINT32 PageCount;
};
static_assert(sizeof(MACHINE_INPUT_PAGES_BODY) == 8);

// Probes of the guard, run in order once paging is on; each body is a MACHINE_INPUT_PROBE.
inline constexpr UINT16 MACHINE_INPUT_READ = 2;   // Address, Value = bytes to read (at most 4096)
inline constexpr UINT16 MACHINE_INPUT_WRITE = 3;  // Address, Value = the byte written
inline constexpr UINT16 MACHINE_INPUT_PUSH = 4;   // Address = the stack pointer to push at
inline constexpr UINT16 MACHINE_INPUT_HANG = 5;   // never returns: the host's watchdog ends it
inline constexpr UINT16 MACHINE_INPUT_UD2 = 6;    // an invalid opcode: an exception other than a page fault
struct MACHINE_INPUT_PROBE {
  UINT32 Address;
  UINT32 Value;
};
static_assert(sizeof(MACHINE_INPUT_PROBE) == 8);

// The Foundation's part of a boot. MACHINE_INPUT_FOUNDATION says that the Foundation dispatches
// the PEIMs of the flash image once the guard is on, after any probes; the other entries add
// to it, in the order given.
inline constexpr UINT16 MACHINE_INPUT_FOUNDATION = 7;  // MACHINE_INPUT_FOUNDATION_BODY
inline constexpr UINT16 MACHINE_INPUT_FAIL = 8;        // MACHINE_INPUT_FAIL_BODY
inline constexpr UINT16 MACHINE_INPUT_HOB = 9;         // MACHINE_INPUT_HOB_BODY, after the PHIT HOB
// The scenario layer's stand-ins (scenario/stand_ins.h), installed after the Foundation's own PPIs.
inline constexpr UINT16 MACHINE_INPUT_STAND_INS = 10;  // SCENARIO_STAND_INS
// The variable whose presence in the flash's store, after a warm reset, makes the boot a
// flash update (with MACHINE_FOUNDATION_DECIDE_BOOT_MODE): its vendor GUID, then its name in
// UTF-16 without the terminating zero, at most MACHINE_BOOT_VARIABLE_NAME_LIMIT characters.
inline constexpr UINT16 MACHINE_INPUT_BOOT_VARIABLE = 11;
inline constexpr UINT32 MACHINE_BOOT_VARIABLE_NAME_LIMIT = 63;

// The operating system's half of an update, played on a first boot that found no warm-reset
// marker (with MACHINE_FOUNDATION_RESET_FIRST): the capsule file MACHINE_CAPSULE_NAME staged
// in placed pages, contiguous or page by page, its descriptor arrays chained by continuation
// entries; the marker left; the variable written through the store writer into the store's
// unit (mapped writable for this alone); a reset through port 0xCF9. The body is
// MACHINE_INPUT_OS_HALF_BODY, then NameLength UTF-16 characters (no terminating zero), then
// ValueSize bytes of the variable's value.
inline constexpr UINT16 MACHINE_INPUT_OS_HALF = 12;
inline constexpr char MACHINE_CAPSULE_NAME[] = "opt/capsule-handoff/capsule";
inline constexpr UINT32 MACHINE_OS_HALF_SCATTERED = 0x1;
// After a warm boot that found the variable in the store, the variable is deleted, as a
// platform's later phase does once it has taken the request up (MACHINE_EVENT_REQUEST_DELETED).
inline constexpr UINT32 MACHINE_OS_HALF_TAKE_UP = 0x2;
// CutAfter counts the programs and erases of that deletion, in the boot after the first boot's
// reset, rather than the first boot's write: the write completes and the module runs first.
// After a cut by a warm reset, the boot that follows it (RAM kept) makes no cut.
inline constexpr UINT32 MACHINE_OS_HALF_CUT_DELETION = 0x4;
inline constexpr UINT32 MACHINE_OS_HALF_NAME_LIMIT = 63;
inline constexpr UINT32 MACHINE_OS_HALF_VALUE_LIMIT = 64;
// Where the boot ends when CutAfter programs are done: the power gone (isa-debug-exit,
// MACHINE_EXIT_CUT) or a reset through port 0xCF9.
inline constexpr UINT32 MACHINE_CUT_NONE = 0xFFFFFFFF;
inline constexpr UINT32 MACHINE_CUT_POWER = 1;
inline constexpr UINT32 MACHINE_CUT_WARM_RESET = 2;

struct MACHINE_INPUT_OS_HALF_BODY {
  UINT32 Flags;            // MACHINE_OS_HALF_SCATTERED, MACHINE_OS_HALF_TAKE_UP, MACHINE_OS_HALF_CUT_DELETION
  UINT32 ListAddress;      // the first descriptor array
  UINT32 DataAddress;      // contiguous: the capsule's first byte; scattered: its first page
  UINT32 DataStride;       // scattered: from one data page to the next, two's complement
  UINT32 EntriesPerArray;  // scattered: data entries in an array before its continuation entry
  UINT32 ArrayStride;      // from one descriptor array to the next
  UINT32 StoreBase;        // the store's unit: the NV-data volume at its start
  UINT32 StoreSize;
  UINT32 CutAfter;         // MACHINE_CUT_NONE, or the programs after which the boot ends
  UINT32 CutBy;            // MACHINE_CUT_POWER or MACHINE_CUT_WARM_RESET
  UINT32 Attributes;
  UINT32 NameLength;
  UINT32 ValueSize;
  UINT32 Reserved;
  EFI_GUID Vendor;
};
static_assert(sizeof(MACHINE_INPUT_OS_HALF_BODY) == 72);

// Which PPIs the Foundation installs before the PEIM runs.
inline constexpr UINT32 MACHINE_PPI_MEMORY_DISCOVERED = 0x1;
inline constexpr UINT32 MACHINE_PPI_READ_ONLY_VARIABLE = 0x2;
inline constexpr UINT32 MACHINE_PPI_READ_ONLY_VARIABLE2 = 0x4;

// Across a warm reset: with MACHINE_FOUNDATION_RESET_FIRST (the first entry of its input) a
// boot that finds no warm-reset marker places the pages, leaves the marker and resets through
// port 0xCF9; the boot after it finds the marker, maps the same frames again without reading
// the pages' bytes (RAM kept them), and runs the PEIM. With MACHINE_FOUNDATION_DECIDE_BOOT_MODE
// the platform gives the flash-update boot mode only when it found the marker and the store
// holds the variable MACHINE_INPUT_BOOT_VARIABLE names, and BootMode otherwise.
inline constexpr UINT32 MACHINE_FOUNDATION_DECIDE_BOOT_MODE = 0x1;
inline constexpr UINT32 MACHINE_FOUNDATION_RESET_FIRST = 0x2;
// Every PEIM copied into RAM and relocated there before its entry is called, as the host's
// dispatch does when it shadows (a flash laid where its PEIMs were not built to run).
inline constexpr UINT32 MACHINE_FOUNDATION_RELOCATE_PEIMS = 0x4;

struct MACHINE_INPUT_FOUNDATION_BODY {
  UINT32 BootMode;
  UINT32 Ppis;   // MACHINE_PPI_* bits
  UINT32 Flags;  // MACHINE_FOUNDATION_* bits
  UINT32 Reserved;
};
static_assert(sizeof(MACHINE_INPUT_FOUNDATION_BODY) == 16);

// A service that fails: an error makes it do nothing and return it; a warning is returned
// after it did its work.
struct MACHINE_INPUT_FAIL_BODY {
  UINT32 Service;  // a FOUNDATION_SERVICE
  UINT32 Status;
};
static_assert(sizeof(MACHINE_INPUT_FAIL_BODY) == 8);

// Type 0x0008 is a CAPSULE_VOLUME_HOB over Length bytes at Base; any other type a HOB of
// HobLength Length with a zero body (a Length below 8 is written as given, and the next HOB
// follows the 8-byte header).
struct MACHINE_INPUT_HOB_BODY {
  UINT16 Type;
  UINT16 Reserved;
  UINT32 Reserved2;
  UINT64 Base;
  UINT64 Length;
};
static_assert(sizeof(MACHINE_INPUT_HOB_BODY) == 24);

inline constexpr UINT32 MACHINE_FAIL_LIMIT = 64;

inline constexpr UINT32 MACHINE_READ_PROBE_LIMIT = 4096;
// Probes are kept in the harness's state until paging is on.
inline constexpr UINT32 MACHINE_PROBE_LIMIT = 1024;

// ---- The output: events on the debug console, each MACHINE_EVENT_HEADER then Length bytes.

inline constexpr UINT16 MACHINE_DEBUG_CONSOLE_PORT = 0x402;

// The harness's events and the Foundation's (foundation/event_stream.h, from
// FOUNDATION_EVENT_FIRST up) share the console and its header.
using MACHINE_EVENT_HEADER = FOUNDATION_EVENT_HEADER;

inline constexpr UINT16 MACHINE_EVENT_STARTED = 1;       // Signature, Version
inline constexpr UINT16 MACHINE_EVENT_GUARD_ON = 2;      // MACHINE_GUARD_ON_EVENT
inline constexpr UINT16 MACHINE_EVENT_BYTES = 3;         // Address, then the bytes read
inline constexpr UINT16 MACHINE_EVENT_WRITTEN = 4;       // Address, Value
inline constexpr UINT16 MACHINE_EVENT_PUSHED = 5;        // the stack pointer
inline constexpr UINT16 MACHINE_EVENT_PAGE_FAULT = 6;    // MACHINE_PAGE_FAULT_EVENT
inline constexpr UINT16 MACHINE_EVENT_EXCEPTION = 7;     // MACHINE_EXCEPTION_EVENT
inline constexpr UINT16 MACHINE_EVENT_DOUBLE_FAULT = 8;  // MACHINE_DOUBLE_FAULT_EVENT
inline constexpr UINT16 MACHINE_EVENT_REFUSED = 9;       // MACHINE_REFUSED_EVENT
inline constexpr UINT16 MACHINE_EVENT_FINISHED = 10;     // no body
inline constexpr UINT16 MACHINE_EVENT_STAGED = 11;       // MACHINE_STAGED_EVENT
inline constexpr UINT16 MACHINE_EVENT_STORE_WRITE = 12;  // MACHINE_STORE_WRITE_EVENT
inline constexpr UINT16 MACHINE_EVENT_CUT = 13;          // MACHINE_CUT_EVENT
inline constexpr UINT16 MACHINE_EVENT_REQUEST_DELETED = 14;  // MACHINE_STORE_WRITE_EVENT, of the deletion
inline constexpr UINT16 MACHINE_EVENT_PEIM_CALLED = 17;  // MACHINE_PEIM_CALLED_EVENT

// What the operating system's half staged.
struct MACHINE_STAGED_EVENT {
  UINT32 ListAddress;
  UINT32 CapsuleSize;
  UINT32 DataBlocks;  // data entries in the descriptor arrays
  UINT32 Arrays;      // descriptor arrays, chained by continuation entries
};
static_assert(sizeof(MACHINE_STAGED_EVENT) == 16);

// The store writer's answer (flash/variable_unit_writer.h).
struct MACHINE_STORE_WRITE_EVENT {
  UINT32 Status;      // a VARIABLE_WRITE_STATUS
  UINT32 Offset;      // in the store's unit
  UINT32 ChipStatus;
  UINT32 Programs;
  UINT32 Erases;
  UINT32 Reclaimed;   // the store was compacted into the unit's other region
};
static_assert(sizeof(MACHINE_STORE_WRITE_EVENT) == 24);

// The boot ended on purpose after Programs operations on the chip (programs and erases).
struct MACHINE_CUT_EVENT {
  UINT32 Programs;
  UINT32 CutBy;
};
static_assert(sizeof(MACHINE_CUT_EVENT) == 8);
// The PEIM whose entry is called next (before the Foundation's FOUNDATION_EVENT_DISPATCHED):
// its file, and where its image runs, in place or copied into RAM. The Foundation's events up
// to the next one, or to a FOUNDATION_EVENT_DISPATCHED of a PEIM not called, are its run's.
struct MACHINE_PEIM_CALLED_EVENT {
  UINT32 FileAddress;
  UINT32 Execution;      // FOUNDATION_EXECUTION_IN_PLACE or FOUNDATION_EXECUTION_RELOCATED
  UINT32 ImageAddress;   // of the TE header that runs
  UINT32 ImageBase;
  UINT32 Pass;  // of the dispatcher over the files, from 1
};
static_assert(sizeof(MACHINE_PEIM_CALLED_EVENT) == 20);

// What a boot that follows a warm reset finds at MACHINE_RESET_MARKER: left by the first boot
// of a run across a reset, or by a warm reset that cut the request's deletion.
struct MACHINE_RESET_MARKER_EVENT {
  UINT32 Signature;  // MACHINE_RESET_SIGNATURE or MACHINE_RESET_AFTER_CUT_SIGNATURE
  UINT32 Check;      // its complement
};
inline constexpr UINT32 MACHINE_RESET_SIGNATURE = 0x4D524157;            // "WARM"
inline constexpr UINT32 MACHINE_RESET_AFTER_CUT_SIGNATURE = 0x44545543;  // "CUTD"

struct MACHINE_STARTED_EVENT {
  UINT32 Signature;
  UINT32 Version;
};

struct MACHINE_GUARD_ON_EVENT {
  UINT32 PagesPlaced;
  UINT32 PageTablesUsed;
  UINT32 FramesEnd;      // the frame pool's next free frame
  UINT32 ReadProbeEip;   // the instruction of each probe that may fault,
  UINT32 WriteProbeEip;  // so that a fault's EIP can be told apart
  UINT32 PushProbeEip;
  UINT32 Ud2ProbeEip;
};
static_assert(sizeof(MACHINE_GUARD_ON_EVENT) == 28);

struct MACHINE_PAGE_FAULT_EVENT {
  UINT32 Address;    // CR2
  UINT32 ErrorCode;  // bit 0 present, bit 1 write, bit 2 user, bit 3 reserved bit, bit 4 fetch
  UINT32 Eip;        // the faulting instruction
};
static_assert(sizeof(MACHINE_PAGE_FAULT_EVENT) == 12);

struct MACHINE_EXCEPTION_EVENT {
  UINT32 Vector;
  UINT32 ErrorCode;  // 0 for a vector without one
  UINT32 Eip;
};
static_assert(sizeof(MACHINE_EXCEPTION_EVENT) == 12);

// A fault while delivering a fault (most often: no usable stack left to deliver it on), seen
// from the double-fault task: the interrupted task's state as the task switch saved it, and
// CR2 (the last page-fault address).
struct MACHINE_DOUBLE_FAULT_EVENT {
  UINT32 Eip;
  UINT32 Esp;
  UINT32 Cr2;
};
static_assert(sizeof(MACHINE_DOUBLE_FAULT_EVENT) == 12);

struct MACHINE_REFUSED_EVENT {
  UINT32 Reason;  // a MACHINE_REFUSAL
  UINT32 Where;   // the page, or the offset in the input file, that the reason names
};
static_assert(sizeof(MACHINE_REFUSED_EVENT) == 8);

// Why the harness refused to run; each reason says what Where holds.
enum MACHINE_REFUSAL : UINT32 {
  MachineNotRefused = 0,
  MachineRefusedNoFwCfg,          // no fw_cfg device, or no DMA interface: 0
  MachineRefusedSmallRam,         // RAM below 512 MiB: the RAM size in MiB
  MachineRefusedNoInput,          // no input file: 0
  MachineRefusedBadHeader,        // wrong signature, version or flash base: offset 0
  MachineRefusedBadEntry,         // unknown type, wrong length, past the file's end: its offset
  MachineRefusedUnalignedPage,    // a page address that is not page-aligned: the address
  MachineRefusedHarnessPage,      // a page in the harness's own memory: the page
  MachineRefusedFlashPage,        // a page in the flash other than the top page: the page
  MachineRefusedPagePlacedTwice,  // the page
  MachineRefusedOutOfFrames,      // the page that found no frame
  MachineRefusedOutOfPageTables,  // the page whose new page table found no frame
  MachineRefusedTooManyProbes,    // the probe's offset in the file
  MachineRefusedReadTooLong,      // the probe's offset in the file
  MachineRefusedFwCfgError,       // a DMA transfer reported an error: the file offset
  MachineRefusedTooManyFailures,  // the entry's offset in the file
  MachineRefusedBadHob,           // a HOB that does not fit the HOB list: the entry's offset
  MachineRefusedNoPeimVolume,     // no firmware volume holds the PEIM's file: 0
  MachineRefusedBadPeimFile,      // the file has no dependency or TE section that reads: its offset in flash
  MachineRefusedBadDependency,    // its dependency expression does not evaluate: the expression's offset in flash
  MachineRefusedNotInPlace,       // its TE image was not rebased to run where it lies: the TE header's offset
  MachineRefusedTooManyPeims,     // more PEIM files than the harness keeps: the first left over's offset in flash
  MachineRefusedNoCapsule,        // the operating system's half found no capsule file, or an empty one: 0
  MachineRefusedNoStore,          // no variable store at the start of the store's unit: the unit's base
  MachineRefusedRelocationAreaFull,  // the PEIMs' relocated copies do not fit their area: the file's offset in flash
  MachineRefusedNoNoExecute,         // the processor has no PAE paging with the no-execute bit: 0
};

// ---- The end: written to isa-debug-exit (port 0xF4); QEMU exits with (Code << 1) | 1.
// The codes stay clear of QEMU's own exit statuses (0 on a reset under -no-reboot, 1 on error).

inline constexpr UINT16 MACHINE_DEBUG_EXIT_PORT = 0xF4;
inline constexpr UINT32 MACHINE_EXIT_FINISHED = 0x10;
inline constexpr UINT32 MACHINE_EXIT_FAULTED = 0x11;
inline constexpr UINT32 MACHINE_EXIT_REFUSED = 0x12;
inline constexpr UINT32 MACHINE_EXIT_CUT = 0x13;  // the power cut the operating system's half was told to make

constexpr int MachineQemuStatus(UINT32 Code) { return static_cast<int>((Code << 1) | 1); }

// ---- A batch: many inputs booted one after another in one QEMU process. The fw_cfg file
// MACHINE_BATCH_NAME (given instead of MACHINE_INPUT_NAME) holds MACHINE_BATCH_HEADER, Count
// MACHINE_BATCH_ITEMs, and the inputs they name, each an input as above. The boot runs input
// First, then every later one in turn: a cursor in the reset marker's page, which RAM keeps
// over a warm reset, says which input is running; the end of one (finished, faulted, refused)
// is a MACHINE_EVENT_BATCH_END and a reset through port 0xCF9 to the next, and the last ends
// QEMU with its code. A reset the running input did not ask for (a triple fault) ends that
// input alone, and the boot after it goes on with the next. Each input's first boot clears
// the frames and the PEIM-visible memory the inputs before it used.
inline constexpr char MACHINE_BATCH_NAME[] = "opt/capsule-handoff/batch";
inline constexpr UINT32 MACHINE_BATCH_SIGNATURE = 0x424D4843;  // "CHMB"

struct MACHINE_BATCH_HEADER {
  UINT32 Signature;
  UINT32 Version;  // MACHINE_PROTOCOL_VERSION
  UINT32 Count;    // items that follow
  UINT32 First;    // the item the process starts with
};
static_assert(sizeof(MACHINE_BATCH_HEADER) == 16);

struct MACHINE_BATCH_ITEM {
  UINT32 Offset;  // of the input in the batch file, past the items
  UINT32 Size;
};
static_assert(sizeof(MACHINE_BATCH_ITEM) == 8);

// The store's pages for one input of a batch, which share one pflash unit 1: placed like
// MACHINE_INPUT_PAGES (the same body and bytes), but at the flash's own addresses below the
// boot block, and mapped read-only in place of the flash there, as the chip is.
inline constexpr UINT16 MACHINE_INPUT_STORE = 13;
// A probe that resets the machine by a triple fault (an empty IDT, then int3).
inline constexpr UINT16 MACHINE_INPUT_TRIPLE_FAULT = 14;
// Pages that all hold the same bytes, as a large capsule's payload does from page to page:
// placed like MACHINE_INPUT_PAGES, each in a frame of its own, but the body is
// MACHINE_INPUT_PAGES_BODY and then the 4096 bytes every one of them holds.
inline constexpr UINT16 MACHINE_INPUT_REPEATED_PAGES = 15;

inline constexpr UINT16 MACHINE_EVENT_BATCH_INPUT = 15;  // MACHINE_BATCH_INPUT_EVENT: an input's first boot
inline constexpr UINT16 MACHINE_EVENT_BATCH_END = 16;    // MACHINE_BATCH_END_EVENT: how it ended

struct MACHINE_BATCH_INPUT_EVENT {
  UINT32 Index;
};
static_assert(sizeof(MACHINE_BATCH_INPUT_EVENT) == 4);

struct MACHINE_BATCH_END_EVENT {
  UINT32 Index;
  UINT32 Code;  // the MACHINE_EXIT_* code a run of it alone would end QEMU with
};
static_assert(sizeof(MACHINE_BATCH_END_EVENT) == 8);
