// PEI_CAPSULE_HANDOFF_PPI: the firmware's service that takes over an update capsule.
#pragma once

#include "pei/pei_services.h"

// Takes over the capsule image at CapsuleBase; success or a warning when it takes the
// capsule, an error when it refuses it.
typedef EFI_STATUS(EFIAPI *PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE)(const EFI_PEI_SERVICES **PeiServices,
                                                               UINT32 CapsuleBase);

struct PEI_CAPSULE_HANDOFF_PPI {
  PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE HandleCapsule;
};
static_assert(offsetof(PEI_CAPSULE_HANDOFF_PPI, HandleCapsule) == 0);
