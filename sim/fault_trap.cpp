// A SIGSEGV/SIGBUS handler that is armed only around one call into the module.
#include "sim/fault_trap.h"

#include <setjmp.h>
#include <signal.h>

#include <stdexcept>

namespace capsule_sim {
namespace {

struct Trap {
  sigjmp_buf resume;
  const PhysicalMemory *memory = nullptr;
  uint64_t fault = 0;
  struct sigaction previous_segv;
  struct sigaction previous_bus;
};

Trap *armed = nullptr;

void restore(const Trap &trap) {
  sigaction(SIGSEGV, &trap.previous_segv, nullptr);
  sigaction(SIGBUS, &trap.previous_bus, nullptr);
}

void on_fault(int, siginfo_t *info, void *) {
  Trap *trap = armed;
  std::optional<uint64_t> address;
  if (trap != nullptr) {
    address = trap->memory->address_of(info->si_addr);
  }
  if (!address) {
    // Not the module's access to simulated memory: let the fault happen again, unhandled.
    if (trap != nullptr) {
      restore(*trap);
    }
    return;
  }
  trap->fault = *address;
  siglongjmp(trap->resume, 1);
}

}  // namespace

std::optional<uint64_t> run_trapping_faults(const PhysicalMemory &memory, const std::function<void()> &call) {
  if (armed != nullptr) {
    throw std::logic_error("fault traps do not nest");
  }
  Trap trap;
  trap.memory = &memory;
  struct sigaction action = {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &trap.previous_segv);
  sigaction(SIGBUS, &action, &trap.previous_bus);
  armed = &trap;
  std::optional<uint64_t> fault;
  if (sigsetjmp(trap.resume, 1) == 0) {
    try {
      call();
    } catch (...) {
      armed = nullptr;
      restore(trap);
      throw;
    }
  } else {
    fault = trap.fault;
  }
  armed = nullptr;
  restore(trap);
  return fault;
}

}  // namespace capsule_sim
