// A SIGSEGV/SIGBUS handler that is armed only around one call into the module.
#include "sim/fault_trap.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace capsule_sim {
namespace {

struct Trap {
  sigjmp_buf resume;
  const PhysicalMemory *memory = nullptr;
  TrappedFault fault;
  struct sigaction previous_segv;
  struct sigaction previous_bus;
};

Trap *armed = nullptr;

void restore(const Trap &trap) {
  sigaction(SIGSEGV, &trap.previous_segv, nullptr);
  sigaction(SIGBUS, &trap.previous_bus, nullptr);
}

uint64_t instruction_of(const void *context) {
  const auto *registers = static_cast<const ucontext_t *>(context);
#if defined(__i386__)
  return static_cast<uint32_t>(registers->uc_mcontext.gregs[REG_EIP]);
#elif defined(__x86_64__)
  return static_cast<uint64_t>(registers->uc_mcontext.gregs[REG_RIP]);
#else
  (void)registers;
  return 0;
#endif
}

void on_fault(int, siginfo_t *info, void *context) {
  Trap *trap = armed;
  std::optional<uint64_t> address;
  if (trap != nullptr) {
    bool unmapped = info->si_signo == SIGSEGV && info->si_code == SEGV_MAPERR;
    address = trap->memory->guarded_fault(info->si_addr, unmapped);
  }
  if (!address) {
    // Not the module's access to simulated memory: let the fault happen again, unhandled.
    if (trap != nullptr) {
      restore(*trap);
    }
    return;
  }
  trap->fault = {*address, instruction_of(context)};
  siglongjmp(trap->resume, 1);
}

}  // namespace

void end_call_with_fault(const TrappedFault &fault) {
  if (armed == nullptr) {
    std::fputs("capsule_sim: a fault was ended with no call under way\n", stderr);
    std::abort();
  }
  armed->fault = fault;
  siglongjmp(armed->resume, 1);
}

void end_call_stopped() {
  TrappedFault stopped;
  stopped.stopped = true;
  end_call_with_fault(stopped);
}

std::optional<TrappedFault> run_trapping_faults(const PhysicalMemory &memory, const std::function<void()> &call) {
  if (armed != nullptr) {
    throw std::logic_error("fault traps do not nest");
  }
  // The code called may follow any pointer.
  memory.close_pages_handed_on();
  Trap trap;
  trap.memory = &memory;
  struct sigaction action = {};
  action.sa_sigaction = on_fault;
  // On the alternate stack where one is set: a confined PEIM's service that runs off the
  // parent's service stack still reaches the handler.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &trap.previous_segv);
  sigaction(SIGBUS, &action, &trap.previous_bus);
  armed = &trap;
  std::optional<TrappedFault> fault;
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
