// Runs the capsule hand-off module on a scenario file, on the host platform, with a hand-off
// PPI of this test's own in place of the scenario's stand-in, and checks what the module handed
// over: exit 0 when the capsule reached the PPI, copied and published as it should be.
//   handoff-host-test SCENARIO.json
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "capsule_handoff/capsule_handoff.h"
#include "pei/capsule_handoff_ppi.h"
#include "records/guid.h"
#include "scenario/scenario_json.h"
#include "scenario/scenario_platform.h"

namespace {

UINT32 received = 0;
unsigned calls = 0;

EFI_STATUS EFIAPI TakeCapsule(const EFI_PEI_SERVICES **, UINT32 CapsuleBase) {
  received = CapsuleBase;
  ++calls;
  return EFI_SUCCESS;
}

// The PPI and its descriptor lie where a PEIM may read them, and the function is one a PEIM
// may call: the platform's page for what is installed on top of its own PPIs.
void install_handoff(capsule_sim::Platform &platform) {
  auto *ppi = static_cast<PEI_CAPSULE_HANDOFF_PPI *>(platform.interface_bytes(sizeof(PEI_CAPSULE_HANDOFF_PPI)));
  auto *guid = static_cast<EFI_GUID *>(platform.interface_bytes(sizeof(EFI_GUID)));
  auto *descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(platform.interface_bytes(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  ppi->HandleCapsule = TakeCapsule;
  *guid = gPeiCapsuleHandoffPpiGuid;
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, ppi};
  platform.publish(reinterpret_cast<const void *>(TakeCapsule));
  platform.table().InstallPpi(platform.services(), descriptor);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: handoff-host-test SCENARIO.json\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  capsule_tool::Scenario scenario = capsule_tool::parse_scenario(text);
  scenario.handoff.reset();  // no stand-in: this test's own PPI takes the capsule
  capsule_tool::ScenarioPlatform platform(scenario);
  install_handoff(platform);

  capsule_sim::RunResult result = platform.run_entry(CapsuleHandoffPeimEntry);
  if (!result.status || *result.status != EFI_SUCCESS || calls != 1 || platform.created_hobs().size() != 1 ||
      platform.created_hobs()[0].capsule_base != received) {
    std::fprintf(stderr, "handoff-host-test: the capsule did not reach the hand-off as it should\n");
    return 1;
  }
  std::printf("HandleCapsule received 0x%08X, the copy the capsule HOB publishes (%zu bytes)\n",
              static_cast<unsigned>(received), static_cast<size_t>(*platform.created_hobs()[0].capsule_length));
  return 0;
}
