// The emulated PC's faults in the reports' terms. Page-fault error code bits from the Intel
// SDM: bit 1 a write, bit 4 (I/D) an instruction fetch. I/D is set only with PAE paging and
// EFER.NXE on, which the test firmware always runs with, so the error code alone tells the
// access: a fetch from a page that holds no code, a read of the fetching instruction's own
// address and a write there are told apart.
#include "qemu/machine_fault.h"

namespace capsule_machine {
namespace {

constexpr uint32_t kPageFaultVector = 14;
constexpr uint32_t kDoubleFaultVector = 8;
constexpr uint32_t kWriteBit = 1u << 1;
constexpr uint32_t kFetchBit = 1u << 4;

capsule_sim::FaultAccess access_of(const PageFault &fault) {
  if (fault.error_code & kFetchBit) return capsule_sim::FaultAccess::Fetch;
  if (fault.error_code & kWriteBit) return capsule_sim::FaultAccess::Write;
  return capsule_sim::FaultAccess::Read;
}

}  // namespace

void note_fault_exception(const std::vector<Event> &records, capsule_sim::RunResult &result) {
  if (records.empty()) return;
  const Event &last = records.back();
  if (const auto *fault = std::get_if<PageFault>(&last)) {
    result.fault_exception = capsule_sim::FaultException{kPageFaultVector, fault->error_code, access_of(*fault)};
  } else if (const auto *exception = std::get_if<Exception>(&last)) {
    result.fault_exception = capsule_sim::FaultException{exception->vector, exception->error_code, std::nullopt};
    if (!result.fault_instruction) result.fault_instruction = exception->eip;
  } else if (const auto *double_fault = std::get_if<DoubleFault>(&last)) {
    result.fault_exception = capsule_sim::FaultException{kDoubleFaultVector, 0, std::nullopt};
    if (!result.fault_instruction) result.fault_instruction = double_fault->eip;
  }
}

}  // namespace capsule_machine
