// Many inputs in one QEMU process, for the emulated-PC test firmware (a test harness, not
// product): which input a boot runs, what it clears before it, and the reset to the next at
// its end (machine/machine_protocol.h, MACHINE_BATCH_NAME).
#pragma once

#include "machine/fw_cfg.h"
#include "machine/machine_protocol.h"

// The input this boot runs, when fw_cfg holds a batch: Select is left where the input's first
// byte is read next (FW_CFG_CONTINUE) and Size its length. FALSE when there is no batch file.
// WarmBoot says the boot found the warm-reset marker, which only a run across a reset leaves:
// the boot then goes on with the same input. An input's first boot clears what the inputs
// before it left in RAM and writes MACHINE_EVENT_BATCH_INPUT.
BOOLEAN MachineBatchOpen(volatile FW_CFG_DMA_ACCESS *Dma, BOOLEAN WarmBoot, UINT32 *Select, UINT32 *Size);

// At the start of every boot, before its state is made anew: the first frame the boot before
// it did not hand out, as that boot's state, which RAM kept over the reset, says. The next
// input's first boot clears up to it, however that boot ended (its end, a warm reset of its
// own, a triple fault). Nothing outside a batch.
VOID MachineBatchNoteFrames(UINT32 FramesTop);

// The end of the input running, with the code a run of it alone would end QEMU with: a record,
// then a reset to the next input. Returns at once outside a batch, and after the record for its
// last input, so that QEMU ends with that code.
VOID MachineBatchEnd(UINT32 Code);

// The first frame no boot has handed out yet (machine_main).
UINT32 MachineFramesTop();

// A triple fault: the IDT emptied, then an int3 that cannot be delivered, nor its faults.
[[noreturn]] VOID MachineTripleFault();
