// What the host and the emulated-PC test firmware (a test harness, not product) exchange: the
// input file the firmware reads through fw_cfg, the records it writes to the debug console,
// and the codes it ends QEMU with. All fields are little-endian and unaligned in the streams.
#pragma once

#include "records/base_types.h"

// ---- The input: one fw_cfg file, a header and then entries, each a type, a length and a body.

inline constexpr char MACHINE_INPUT_NAME[] = "opt/capsule-handoff/input";

inline constexpr UINT32 MACHINE_INPUT_SIGNATURE = 0x494D4843;  // "CHMI"
inline constexpr UINT32 MACHINE_PROTOCOL_VERSION = 1;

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

inline constexpr UINT32 MACHINE_READ_PROBE_LIMIT = 4096;
// Probes are kept in the harness's state until paging is on.
inline constexpr UINT32 MACHINE_PROBE_LIMIT = 1024;

// ---- The output: records on the debug console, each MACHINE_RECORD_HEADER then Length bytes.

inline constexpr UINT16 MACHINE_DEBUG_CONSOLE_PORT = 0x402;

struct MACHINE_RECORD_HEADER {
  UINT16 Type;
  UINT16 Length;
};
static_assert(sizeof(MACHINE_RECORD_HEADER) == 4);

inline constexpr UINT16 MACHINE_RECORD_STARTED = 1;       // Signature, Version
inline constexpr UINT16 MACHINE_RECORD_GUARD_ON = 2;      // MACHINE_GUARD_ON_RECORD
inline constexpr UINT16 MACHINE_RECORD_BYTES = 3;         // Address, then the bytes read
inline constexpr UINT16 MACHINE_RECORD_WRITTEN = 4;       // Address, Value
inline constexpr UINT16 MACHINE_RECORD_PUSHED = 5;        // the stack pointer
inline constexpr UINT16 MACHINE_RECORD_PAGE_FAULT = 6;    // MACHINE_PAGE_FAULT_RECORD
inline constexpr UINT16 MACHINE_RECORD_EXCEPTION = 7;     // MACHINE_EXCEPTION_RECORD
inline constexpr UINT16 MACHINE_RECORD_DOUBLE_FAULT = 8;  // MACHINE_DOUBLE_FAULT_RECORD
inline constexpr UINT16 MACHINE_RECORD_REFUSED = 9;       // MACHINE_REFUSED_RECORD
inline constexpr UINT16 MACHINE_RECORD_FINISHED = 10;     // no body

struct MACHINE_STARTED_RECORD {
  UINT32 Signature;
  UINT32 Version;
};

struct MACHINE_GUARD_ON_RECORD {
  UINT32 PagesPlaced;
  UINT32 PageTablesUsed;
  UINT32 FramesEnd;      // the frame pool's next free frame
  UINT32 ReadProbeEip;   // the instruction of each probe that may fault,
  UINT32 WriteProbeEip;  // so that a fault's EIP can be told apart
  UINT32 PushProbeEip;
  UINT32 Ud2ProbeEip;
};
static_assert(sizeof(MACHINE_GUARD_ON_RECORD) == 28);

struct MACHINE_PAGE_FAULT_RECORD {
  UINT32 Address;    // CR2
  UINT32 ErrorCode;  // bit 0 present, bit 1 write, bit 2 user, bit 3 reserved bit, bit 4 fetch
  UINT32 Eip;        // the faulting instruction
};
static_assert(sizeof(MACHINE_PAGE_FAULT_RECORD) == 12);

struct MACHINE_EXCEPTION_RECORD {
  UINT32 Vector;
  UINT32 ErrorCode;  // 0 for a vector without one
  UINT32 Eip;
};
static_assert(sizeof(MACHINE_EXCEPTION_RECORD) == 12);

// A fault while delivering a fault (most often: no usable stack left to deliver it on), seen
// from the double-fault task: the interrupted task's state as the task switch saved it, and
// CR2 (the last page-fault address).
struct MACHINE_DOUBLE_FAULT_RECORD {
  UINT32 Eip;
  UINT32 Esp;
  UINT32 Cr2;
};
static_assert(sizeof(MACHINE_DOUBLE_FAULT_RECORD) == 12);

struct MACHINE_REFUSED_RECORD {
  UINT32 Reason;  // a MACHINE_REFUSAL
  UINT32 Where;   // the page, or the offset in the input file, that the reason names
};
static_assert(sizeof(MACHINE_REFUSED_RECORD) == 8);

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
  MachineRefusedOutOfPageTables,  // the page that found no page table
  MachineRefusedTooManyProbes,    // the probe's offset in the file
  MachineRefusedReadTooLong,      // the probe's offset in the file
  MachineRefusedFwCfgError,       // a DMA transfer reported an error: the file offset
};

// ---- The end: written to isa-debug-exit (port 0xF4); QEMU exits with (Code << 1) | 1.
// The codes stay clear of QEMU's own exit statuses (0 on a reset under -no-reboot, 1 on error).

inline constexpr UINT16 MACHINE_DEBUG_EXIT_PORT = 0xF4;
inline constexpr UINT32 MACHINE_EXIT_FINISHED = 0x10;
inline constexpr UINT32 MACHINE_EXIT_FAULTED = 0x11;
inline constexpr UINT32 MACHINE_EXIT_REFUSED = 0x12;

constexpr int MachineQemuStatus(UINT32 Code) { return static_cast<int>((Code << 1) | 1); }
