// The debug console (port 0x402) and isa-debug-exit (port 0xF4) of the emulated-PC test
// firmware (a test harness, not product).
#include "machine/debug_console.h"

#include "machine/cpu.h"

namespace {

// Sends typed records byte by byte to the debug console port and ends a run through the exit port.
// A record is a header with its type and body length, then the body in one or two parts.
// MachineRefuse writes one such record before it exits, so the reason is out before the run stops.
VOID WriteBytes(const VOID *Bytes, UINT32 Length) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Bytes);
  // Every event's fields are set; the analyzer takes a byte of a 16-bit field, read through
  // UINT8, for an unset one.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
  for (UINT32 Index = 0; Index < Length; Index++) IoWrite8(MACHINE_DEBUG_CONSOLE_PORT, Byte[Index]);
}

}  // namespace

VOID MachineWriteEvent2(UINT16 Type, const VOID *Head, UINT16 HeadLength, const VOID *Tail, UINT16 TailLength) {
  MACHINE_EVENT_HEADER Header = {Type, static_cast<UINT16>(HeadLength + TailLength)};
  WriteBytes(&Header, sizeof(Header));
  WriteBytes(Head, HeadLength);
  WriteBytes(Tail, TailLength);
}

VOID MachineWriteEvent(UINT16 Type, const VOID *Body, UINT16 Length) {
  MachineWriteEvent2(Type, Body, Length, nullptr, 0);
}

VOID MachineExit(UINT32 Code) {
  IoWrite32(MACHINE_DEBUG_EXIT_PORT, Code);
  // Keeps the function from returning if the port write does not end the run.
  HaltForever();
}

VOID MachineRefuse(MACHINE_REFUSAL Reason, UINT32 Where) {
  MACHINE_REFUSED_EVENT Record = {Reason, Where};
  MachineWriteEvent(MACHINE_EVENT_REFUSED, &Record, sizeof(Record));
  MachineExit(MACHINE_EXIT_REFUSED);
}
