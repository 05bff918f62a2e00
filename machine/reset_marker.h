// The warm-reset marker (a test harness, not product): what tells a boot that RAM was kept
// over the reset before it, and why. RAM survives a reset through port 0xCF9; a new QEMU
// process starts with it zero, so a boot after a power cut finds no marker.
#pragma once

#include "machine/machine_protocol.h"

enum MACHINE_RESET_KIND {
  MachineResetNone,         // a cold start, or a boot after one that left no marker
  MachineResetForUpdate,    // the first boot of a run across a reset left it
  MachineResetAfterCut,     // a warm reset cut the request's deletion
};

// What the marker says; the marker taken, so that the boot after this one starts cold again.
MACHINE_RESET_KIND MachineTakeResetMarker();
// Leaves the marker of Kind (not MachineResetNone) for the boot after the next reset.
VOID MachineLeaveResetMarker(MACHINE_RESET_KIND Kind);
// Port 0xCF9 resets the machine (with QEMU's -no-reboot left out, it boots again at the reset
// vector, RAM kept).
[[noreturn]] VOID MachineResetThroughCf9();
