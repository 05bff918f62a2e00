// Where the emulated-PC test firmware keeps itself (a test harness, not product). The host
// runner includes this too, to refuse a page that would overlap the harness before a boot.
#pragma once

#include "records/base_types.h"

// The harness's own memory: one 4 MiB area (two page tables of PAE paging, 2 MiB each),
// identity-mapped, in which no scenario places anything. It lies just below the pages the
// Foundation hands out and holds the Foundation's HOB list at the same address as the host
// platform's. Every other page table lies in a RAM frame of its own, taken as the frames of
// placed pages are, so any placement RAM holds finds its tables; once paging is on the harness
// reaches a table through the table window, one page of its own memory that it points at the
// table it works on.
inline constexpr UINT32 MACHINE_HARNESS_BASE = 0x0FC00000;
inline constexpr UINT32 MACHINE_HARNESS_SIZE = 0x00400000;

// Inside it, in order. A PEIM runs at ring 3 and may read only the pages marked "PEIM
// readable"; every other page here is the supervisor's, so that a PEIM's read of it faults.
// CR3: the page-directory-pointer table, its four entries at the start of the page.
inline constexpr UINT32 MACHINE_PAGE_DIRECTORY_POINTERS = 0x0FC00000;
// The four page directories, one for each GiB, one after another.
inline constexpr UINT32 MACHINE_PAGE_DIRECTORIES = 0x0FC01000;
inline constexpr UINT32 MACHINE_PAGE_DIRECTORY_COUNT = 4;
// The two page tables of this area, one after another.
inline constexpr UINT32 MACHINE_HARNESS_TABLES = 0x0FC05000;
inline constexpr UINT32 MACHINE_HARNESS_TABLE_COUNT = 2;
inline constexpr UINT32 MACHINE_TABLE_WINDOW = 0x0FC07000;  // where another table is reached
inline constexpr UINT32 MACHINE_DESCRIPTORS = 0x0FD00000;  // GDT and TSSs: one page
inline constexpr UINT32 MACHINE_GDT = MACHINE_DESCRIPTORS;
inline constexpr UINT32 MACHINE_MAIN_TSS = MACHINE_DESCRIPTORS + 0x100;
inline constexpr UINT32 MACHINE_DOUBLE_FAULT_TSS = MACHINE_DESCRIPTORS + 0x200;
inline constexpr UINT32 MACHINE_STATE = 0x0FD01000;            // the harness's working state
inline constexpr UINT32 MACHINE_STATE_SIZE = 0x00011000;       // up to 0x0FD12000
// The warm-reset marker: outside what a boot clears, so that the boot after a reset finds it.
inline constexpr UINT32 MACHINE_RESET_MARKER = 0x0FD12000;
// The operating system's half of an update: its input and a page to bounce the capsule through.
inline constexpr UINT32 MACHINE_OS_HALF_STATE = 0x0FD13000;
inline constexpr UINT32 MACHINE_OS_HALF_STATE_SIZE = 0x2000;
// PEIM readable: a page that holds nothing but the PEI services pointer in its last four
// bytes, which lie just below the IDT (IA-32 PI convention); the IDT starts the next page.
inline constexpr UINT32 MACHINE_SERVICES_POINTER_PAGE = 0x0FD16000;
inline constexpr UINT32 MACHINE_SERVICES_POINTER = MACHINE_SERVICES_POINTER_PAGE + EFI_PAGE_SIZE - sizeof(UINT32);
inline constexpr UINT32 MACHINE_IDT = MACHINE_SERVICES_POINTER_PAGE + EFI_PAGE_SIZE;
inline constexpr UINT32 MACHINE_IDT_ENTRIES = 256;
// PEIM readable, read-only once the PEIMs run: what the Foundation and its port publish to
// PEIMs (the services table and the Foundation's PPIs, the port's PPI descriptors and the
// GUIDs they name, the stand-ins' interfaces), and nothing else.
inline constexpr UINT32 MACHINE_INTERFACES = 0x0FD18000;
inline constexpr UINT32 MACHINE_INTERFACES_SIZE = 0x2000;
inline constexpr UINT32 MACHINE_FOUNDATION_DATA = 0x0FD20000;  // kept for the test Foundation
inline constexpr UINT32 MACHINE_FOUNDATION_DATA_SIZE = 0x000E0000;
// At the top of it, the state of the PEIMs' calls at ring 3 (machine/ring3), its own.
inline constexpr UINT32 MACHINE_RING3_STATE_SIZE = 0x1000;
inline constexpr UINT32 MACHINE_RING3_STATE = MACHINE_FOUNDATION_DATA + MACHINE_FOUNDATION_DATA_SIZE - MACHINE_RING3_STATE_SIZE;
// Each stack has an unmapped guard page below it, so running off it faults.
inline constexpr UINT32 MACHINE_DOUBLE_FAULT_STACK = 0x0FE01000;  // guard page at 0x0FE00000
inline constexpr UINT32 MACHINE_DOUBLE_FAULT_STACK_SIZE = 0x4000;
// The harness's own stack, on which the Foundation dispatches.
inline constexpr UINT32 MACHINE_MAIN_STACK = 0x0FE11000;  // guard page at 0x0FE10000
inline constexpr UINT32 MACHINE_MAIN_STACK_SIZE = 0x10000;
// Where the processor puts a fault from ring 3 (the TSS's ESP0): each fault's handler leaves
// it before anything else can arrive, so one serves every nesting of service calls.
inline constexpr UINT32 MACHINE_TRAP_STACK = 0x0FE31000;  // guard page at 0x0FE30000
inline constexpr UINT32 MACHINE_TRAP_STACK_SIZE = 0x4000;
// PEIM readable and writable: the stack every PEIM and its notifications run on.
inline constexpr UINT32 MACHINE_PEIM_STACK = 0x0FE41000;  // guard page at 0x0FE40000
inline constexpr UINT32 MACHINE_PEIM_STACK_SIZE = 0x10000;
// The services' own stack: a service runs on it at a fixed distance above where the PEIM
// called it, so its arguments and frames lie out of the PEIM's
// reach, and the stack depth a service measures is the PEIM's own.
inline constexpr UINT32 MACHINE_SERVICE_STACK = 0x0FE61000;  // guard page at 0x0FE60000
inline constexpr UINT32 MACHINE_SERVICE_STACK_SIZE = MACHINE_PEIM_STACK_SIZE;
// PEIM readable and writable: the Foundation's HOB list, where the host platform keeps it.
inline constexpr UINT32 MACHINE_HOB_LIST = 0x0FF00000;
inline constexpr UINT32 MACHINE_HOB_LIST_SIZE = 0x10000;

static_assert(MACHINE_PAGE_DIRECTORY_POINTERS == MACHINE_HARNESS_BASE);
static_assert(MACHINE_PAGE_DIRECTORY_POINTERS + EFI_PAGE_SIZE <= MACHINE_PAGE_DIRECTORIES);
static_assert(MACHINE_PAGE_DIRECTORIES + MACHINE_PAGE_DIRECTORY_COUNT * EFI_PAGE_SIZE <= MACHINE_HARNESS_TABLES);
static_assert(MACHINE_HARNESS_TABLES + MACHINE_HARNESS_TABLE_COUNT * EFI_PAGE_SIZE <= MACHINE_TABLE_WINDOW);
static_assert(MACHINE_TABLE_WINDOW + EFI_PAGE_SIZE <= MACHINE_DESCRIPTORS);
// One page directory maps 1 GiB, one page table 2 MiB: the harness's tables cover its area.
static_assert(MACHINE_PAGE_DIRECTORY_COUNT * 0x40000000ull == 0x100000000ull);
static_assert(MACHINE_HARNESS_TABLE_COUNT * 0x200000 == MACHINE_HARNESS_SIZE);
static_assert(MACHINE_STATE >= MACHINE_DESCRIPTORS + EFI_PAGE_SIZE);
static_assert(MACHINE_STATE + MACHINE_STATE_SIZE <= MACHINE_RESET_MARKER);
static_assert(MACHINE_RESET_MARKER + EFI_PAGE_SIZE <= MACHINE_OS_HALF_STATE);
static_assert(MACHINE_OS_HALF_STATE + MACHINE_OS_HALF_STATE_SIZE <= MACHINE_SERVICES_POINTER_PAGE);
static_assert(MACHINE_IDT % EFI_PAGE_SIZE == 0 && MACHINE_IDT_ENTRIES * 8 <= EFI_PAGE_SIZE);
static_assert(MACHINE_IDT + EFI_PAGE_SIZE <= MACHINE_INTERFACES);
static_assert(MACHINE_INTERFACES + MACHINE_INTERFACES_SIZE <= MACHINE_FOUNDATION_DATA);
static_assert(MACHINE_FOUNDATION_DATA + MACHINE_FOUNDATION_DATA_SIZE <= MACHINE_DOUBLE_FAULT_STACK - EFI_PAGE_SIZE);
static_assert(MACHINE_DOUBLE_FAULT_STACK + MACHINE_DOUBLE_FAULT_STACK_SIZE <= MACHINE_MAIN_STACK - EFI_PAGE_SIZE);
static_assert(MACHINE_MAIN_STACK + MACHINE_MAIN_STACK_SIZE <= MACHINE_TRAP_STACK - EFI_PAGE_SIZE);
static_assert(MACHINE_TRAP_STACK + MACHINE_TRAP_STACK_SIZE <= MACHINE_PEIM_STACK - EFI_PAGE_SIZE);
static_assert(MACHINE_PEIM_STACK + MACHINE_PEIM_STACK_SIZE <= MACHINE_SERVICE_STACK - EFI_PAGE_SIZE);
static_assert(MACHINE_SERVICE_STACK + MACHINE_SERVICE_STACK_SIZE + EFI_PAGE_SIZE <= MACHINE_HOB_LIST);
static_assert(MACHINE_HOB_LIST + MACHINE_HOB_LIST_SIZE <= MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE);
static_assert(MACHINE_HARNESS_BASE % 0x200000 == 0 && MACHINE_HARNESS_SIZE == 0x400000);

// Where PEIMs relocated into RAM are copied, one after another, below the harness's own
// memory: the host platform's own pages up to its top part, where it puts the PEIMs it
// shadows, so that a relocated PEIM runs at the same addresses on both.
inline constexpr UINT32 MACHINE_RELOCATION_AREA = 0x0FB00000;
inline constexpr UINT32 MACHINE_RELOCATION_AREA_SIZE = 0x00100000 - 0x13000;
static_assert(MACHINE_RELOCATION_AREA + MACHINE_RELOCATION_AREA_SIZE <= MACHINE_HARNESS_BASE);

// Frames for scenario pages come from RAM outside the harness, from 1 MiB up (so never
// 0xA0000-0xFFFFF), below the RAM size QEMU reports and below 3 GiB, where the PC's RAM
// below 4 GiB ends at the latest.
inline constexpr UINT32 MACHINE_FRAMES_BASE = 0x00100000;
inline constexpr UINT32 MACHINE_FRAMES_LIMIT = 0xC0000000;
inline constexpr UINT64 MACHINE_MINIMUM_RAM = 512ull << 20;

// The only page of the flash a scenario may place: the boot block's top page holds nothing
// that runs once paging is on.
inline constexpr UINT32 MACHINE_TOP_PAGE = 0xFFFFF000;

constexpr bool MachinePageInHarness(UINT32 Page) {
  return Page >= MACHINE_HARNESS_BASE && Page - MACHINE_HARNESS_BASE < MACHINE_HARNESS_SIZE;
}

// The flash runs from FlashBase to the top of the 4 GiB space.
constexpr bool MachinePageInFlash(UINT32 Page, UINT32 FlashBase) {
  return Page >= FlashBase && Page != MACHINE_TOP_PAGE;
}
