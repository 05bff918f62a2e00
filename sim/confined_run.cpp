// The child traces itself to this process, gives up core dumps, takes its limits and the
// filter, and stops at a breakpoint. From then on it runs only what this process sets it
// running: first the system calls that strip it of everything but the simulated memory and
// the image (made through the stub at the top of the Foundation's own pages, each one
// arranged), then PEIM code. Each of the child's stops is one of:
//   - a jump to a published function (a service slot, a PPI's function): the function is
//     not mapped in the child, so the jump faults there, and this process runs the function
//     on its own stack with the arguments the PEIM pushed, then returns to the PEIM as `ret`
//     would;
//   - a jump to the return trap, an address in the Foundation's read-only page: the PEIM
//     code called from here returned;
//   - a fault elsewhere: the PEIM's fault, which ends its run as a fault in guarded memory
//     ends it in this process;
//   - anything else (a system call it made itself, any other signal, the time limit): the
//     child is killed, and the run ends stopped.
// The filter lets the child make no call at all but the three this process may inject, and
// a trace stop this process did not arrange kills it: so no route, int 0x80, sysenter,
// syscall, the vDSO (unmapped) or a far call into 64-bit code (another architecture), gives
// the child a system call of its own.
#include "sim/confined_run.h"

#if defined(__i386__)

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/rseq.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "sim/fault_trap.h"

namespace capsule_sim {
namespace {

// int 0x80, sysenter and syscall are all two bytes long; the instruction pointer of a
// process in a system call lies just past the instruction.
constexpr uint32_t kSystemCallInstructionBytes = 2;

// Exit statuses of a child that ends before it is confined.
constexpr int kChildCannotTrace = 120;
constexpr int kChildCannotFilter = 121;
constexpr int kChildCannotMap = 122;
constexpr int kChildCannotLimit = 123;

// The words above the PEIM's stack pointer a service reads as its arguments: seven at most.
constexpr uint32_t kArgumentWords = 7;
// Services run on a stack of this process's own, which the child never has: were they to run
// on the PEIM's, a notification they call back would run below their frames and could write
// their return addresses. An unmapped page lies below it.
constexpr uint32_t kServiceStackBytes = 1u << 20;
// How far below this process's frames on that stack a nested service's arguments go, and how
// far below the PEIM's stack pointer at a service a notification that service fires begins.
constexpr uint32_t kNestedGap = 64;
// How deep calls into the child may nest (an entry, a notification a service of it fires, ...),
// as on the emulated PC: a deeper one is a fault at the function called, at that bound. And the
// room a service keeps on this process's stack: one that would have less is a fault at the
// service, at that bound, so that no PEIM's nesting reaches the unmapped page below.
constexpr unsigned kNestingLimit = 32;
constexpr uint32_t kServiceRoom = 128 * 1024;

constexpr size_t kSignalStackBytes = 64 * 1024;
// Room beyond twice this process's map for the child's: the lines mapped between the two.
constexpr size_t kMapRoomSlack = 64 * 1024;
// How far below its mapped start the child's own stack is unmapped too.
constexpr uint64_t kStackGrowth = 0x100000;

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump_if(uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{static_cast<uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), if_true, if_false, k};
}

// Every call of another architecture, and every call but the three the parent injects,
// kills the process; those three stop it for the parent, which lets through only what it
// arranged.
// A fixed array, not a heap vector: the child builds it and must allocate nothing.
std::array<sock_filter, 9> filter_program() {
  const uint32_t kill = SECCOMP_RET_KILL_PROCESS;
  const uint32_t trace = SECCOMP_RET_TRACE;
  return {{
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump_if(AUDIT_ARCH_I386, 1, 0),
      statement(BPF_RET | BPF_K, kill),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jump_if(__NR_mprotect, 3, 0),
      jump_if(__NR_munmap, 2, 0),
      jump_if(__NR_exit_group, 1, 0),
      statement(BPF_RET | BPF_K, kill),
      statement(BPF_RET | BPF_K, trace),
  }};
}

// Reads a file of /proc into `buffer` whole, NUL-terminated, with no allocation: the child
// must map nothing the parent does not see. FALSE when it does not fit.
bool read_whole(const char *path, char *buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  for (;;) {
    ssize_t count = read(fd, buffer + used, size - 1 - used);
    if (count <= 0) break;
    used += static_cast<size_t>(count);
    if (used == size - 1) break;
  }
  close(fd);
  buffer[used] = '\0';
  return used > 0 && used < size - 1;
}

// Limits the child cannot raise: CPU time a little beyond the run's time limit, should the
// parent's watch ever miss it, and no more address space than it holds at its start, which
// the parent only takes from it. FALSE when any of them cannot be set: the child is then
// not confined as it must be, and does not run.
bool limit_resources(unsigned time_limit_seconds) {
  rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return false;
  rlimit cpu = {rlim_t{time_limit_seconds} + 2, rlim_t{time_limit_seconds} + 2};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  char statm[128];
  if (!read_whole("/proc/self/statm", statm, sizeof statm)) return false;
  rlim_t held = static_cast<rlim_t>(std::strtoul(statm, nullptr, 10)) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  if (held == 0) return false;
  rlimit space = {held, held};
  return setrlimit(RLIMIT_AS, &space) == 0;
}

// The C library registers each thread's restartable-sequence area with the kernel, which
// writes it on every return to the thread; once the parent unmaps the library's memory,
// that write would fault. The child gives it up first.
void give_up_restartable_sequences() {
  if (__rseq_size == 0) return;
  auto *area = static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset;
  // The kernel takes back only the length registered: the original structure's 32 bytes,
  // whatever part of it the library uses.
  unsigned int length = __rseq_size < 32 ? 32 : __rseq_size;
  syscall(__NR_rseq, area, length, RSEQ_FLAG_UNREGISTER, RSEQ_SIG);
}

// The child's own map, written where the parent reads it: once the child is no longer
// dumpable, only a privileged parent could read it from /proc.
[[noreturn]] void child(unsigned time_limit_seconds, char *map, size_t map_size) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kChildCannotTrace);
  raise(SIGSTOP);  // the parent sets its trace options here
  // The filter is built first, on the stack: once capped, the child could not grow its heap.
  std::array<sock_filter, 9> program = filter_program();
  if (!limit_resources(time_limit_seconds)) _exit(kChildCannotLimit);
  give_up_restartable_sequences();
  if (!read_whole("/proc/self/maps", map, map_size)) _exit(kChildCannotMap);
  // No core file of what it holds, whatever the system does with a core.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    _exit(kChildCannotFilter);
  // No system call from here on: the parent takes the child over at this breakpoint.
  for (;;) __asm__ volatile("int3");
}

double now_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Calls `function` with its stack pointer at `arguments` - 4, where the call's return
// address goes: the function finds its arguments where the PEIM pushed them. EDX:EAX is
// what it returned.
uint64_t call_with_arguments_at(uint32_t function, uint32_t arguments) {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "movl %%edi, %%esp\n\t"
      "call *%%ebx\n\t"
      "movl %%esi, %%esp"
      : "=a"(low), "=d"(high), "+b"(function), "+D"(arguments)
      :
      : "esi", "ecx", "memory", "cc");
  return (static_cast<uint64_t>(high) << 32) | low;
}

uint32_t stack_pointer() {
  uint32_t esp = 0;
  __asm__ volatile("movl %%esp, %0" : "=r"(esp));
  return esp;
}

// The processor's exception a signal of the child stands for, where Linux's way of giving it
// tells: SIGSEGV from the kernel with no address is a #GP (a privileged instruction, a port,
// INT n, a selector refused), SIGBUS for a misaligned access an alignment check, SIGILL an
// invalid opcode, SIGFPE for an integer division a divide error, SIGTRAP a breakpoint.
std::optional<uint32_t> exception_of(int signal, int code) {
  if (signal == SIGSEGV && code == SI_KERNEL) return 13;
  if (signal == SIGBUS && code == BUS_ADRALN) return 17;
  if (signal == SIGILL) return 6;
  if (signal == SIGFPE && (code == FPE_INTDIV || code == FPE_INTOVF)) return 0;
  if (signal == SIGTRAP) return 3;
  return std::nullopt;
}

uint32_t *word_at(uint32_t address) { return reinterpret_cast<uint32_t *>(static_cast<uintptr_t>(address)); }

class ConfinedChild : public PeimRunner {
 public:
  ConfinedChild(Platform &platform, std::vector<CodeRange> code, unsigned time_limit)
      : platform_(platform),
        code_(std::move(code)),
        time_limit_(time_limit),
        return_trap_(platform.layout().interfaces() + PhysicalMemory::kPageSize - 16) {}

  ~ConfinedChild() override {
    platform_.memory().on_protection(nullptr);
    platform_.confine(nullptr, {});
    if (pid_ > 0 && !gone_) kill_child();
    if (service_mapping_ != MAP_FAILED) munmap(service_mapping_, kServiceStackBytes + PhysicalMemory::kPageSize);
    close_map_room();
    if (signals_set_) {
      sigaltstack(&previous_stack_, nullptr);
      pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }
  }

  // Mapped after the fork, so the child never had it; its lowest page stays unmapped.
  void open_service_stack() {
    service_mapping_ = mmap(nullptr, kServiceStackBytes + PhysicalMemory::kPageSize, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (service_mapping_ == MAP_FAILED) throw ConfinementError("cannot map the stack the services run on");
    auto base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(service_mapping_)) + PhysicalMemory::kPageSize;
    if (mprotect(word_at(base), kServiceStackBytes, PROT_READ | PROT_WRITE) != 0)
      throw ConfinementError("cannot open the stack the services run on");
    service_stack_ = base;
  }

  void start() {
    platform_.open_confined_pages();
    open_map_room();
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child_signal, &previous_mask_);
    signal_stack_.resize(kSignalStackBytes);
    stack_t alternate = {signal_stack_.data(), 0, signal_stack_.size()};
    sigaltstack(&alternate, &previous_stack_);
    signals_set_ = true;
    pid_ = fork();
    if (pid_ < 0) throw ConfinementError("cannot start the child process");
    if (pid_ == 0) child(time_limit_, map_text(), map_text_size());
    deadline_ = now_seconds() + time_limit_;
    take_over();
    open_service_stack();
    strip();
    platform_.memory().on_protection([this](uint64_t address, uint64_t length, int protection) {
      mirror(address, length, protection);
    });
    std::vector<std::pair<uint64_t, uint64_t>> code;
    for (const CodeRange &range : code_) code.emplace_back(range.start, range.length);
    platform_.confine(this, std::move(code));
  }

  const std::optional<ConfinedStop> &stop() const { return stop_; }

  uint32_t service_called() const override { return serving_; }

  // As PeiFoundationCallIa32Entry lays out the call: the stack 16-byte aligned at the call,
  // from the top of the PEIM's stack.
  EFI_STATUS call_entry(uint32_t entry, EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES **services,
                        UINTN *arguments_at) override {
    uint32_t at_call = (platform_.layout().stack_top() & ~15u) - 16;
    *word_at(at_call) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
    *word_at(at_call + 4) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services));
    *arguments_at = at_call;
    entry_stack_top_ = arguments_at;
    // An entry is called from no service: what an earlier run that ended in a fault left
    // counted is gone.
    calls_ = 0;
    serving_ = 0;
    peim_stack_ = 0;
    return static_cast<EFI_STATUS>(call(entry, at_call));
  }

  // Inside a service: the notification runs on the PEIM's stack just below where the PEIM
  // called the service, as it would below the service's frames on a board. Outside one, from
  // the top of the PEIM's stack.
  EFI_STATUS call_notify(uint32_t notify, const EFI_PEI_SERVICES **services,
                         const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) override {
    uint32_t top = peim_stack_ != 0 ? peim_stack_ - kNestedGap : platform_.layout().stack_top();
    uint32_t at_call = (top & ~15u) - 16;
    *word_at(at_call) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services));
    *word_at(at_call + 4) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(descriptor));
    *word_at(at_call + 8) = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ppi));
    return static_cast<EFI_STATUS>(call(notify, at_call));
  }

 private:
  // ---- Following the child.

  user_regs_struct registers() const {
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) lost("cannot read the child's registers");
    return regs;
  }

  void set_registers(const user_regs_struct &regs) {
    if (ptrace(PTRACE_SETREGS, pid_, nullptr, &regs) != 0) lost("cannot set the child's registers");
  }

  void resume() {
    if (ptrace(PTRACE_CONT, pid_, nullptr, nullptr) != 0) lost("cannot resume the child");
  }

  // The child went where this process cannot follow: a failure of the platform, not a stop.
  [[noreturn]] void lost(const char *what) const {
    std::fprintf(stderr, "capsule_sim: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  // The child's next stop or end; at the time limit the child is stopped first, and the
  // stop that follows is the time limit's.
  int wait() {
    for (;;) {
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) return status;
      if (got < 0 && errno != EINTR) lost("cannot follow the child");
      double left = deadline_ - now_seconds();
      if (left <= 0 && !stopping_) {
        stopping_ = true;
        kill(pid_, SIGSTOP);
        continue;
      }
      if (left <= 0) left = 0.01;
      timespec timeout = {static_cast<time_t>(left), static_cast<long>((left - static_cast<time_t>(left)) * 1e9)};
      sigset_t child_signal;
      sigemptyset(&child_signal);
      sigaddset(&child_signal, SIGCHLD);
      sigtimedwait(&child_signal, nullptr, &timeout);
    }
  }

  static bool seccomp_stop(int status) {
    return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8));
  }

  // ---- Setting the child up.

  void take_over() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
      gone_ = true;
      if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotTrace)
        throw ConfinementError("the system does not let the run be traced (ptrace)");
      throw ConfinementError("the child did not stop to be traced");
    }
    long options = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP;
    if (ptrace(PTRACE_SETOPTIONS, pid_, nullptr, reinterpret_cast<void *>(options)) != 0)
      throw ConfinementError(std::string("cannot trace the run: ") + std::strerror(errno));
    resume();
    status = wait();
    if (WIFSTOPPED(status) && (status >> 16) == PTRACE_EVENT_EXIT) {
      resume();
      status = wait();
    }
    if (WIFEXITED(status)) {
      gone_ = true;
      if (WEXITSTATUS(status) == kChildCannotFilter) throw ConfinementError("the system does not take the seccomp filter");
      if (WEXITSTATUS(status) == kChildCannotLimit)
        throw ConfinementError("the child cannot cap its address space and time (setrlimit)");
      if (WEXITSTATUS(status) == kChildCannotMap) throw ConfinementError("the child cannot read its own address space");
      throw ConfinementError("the child ended before it was confined");
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) throw ConfinementError("the child did not stop to be confined");
    base_ = registers();
  }

  // One system call made for the child, through the stub: the filter's trace stop is the
  // one this process arranged, and the stub's breakpoint stops the child again after it.
  // The time limit's stop, met while the child was set to something else: the run is
  // stopped at its next return to PEIM code.
  int wait_past_time_limit() {
    for (;;) {
      int status = wait();
      if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP || (status >> 16) != 0) return status;
      time_up_ = stopping_;
      resume();
    }
  }

  long inject(long number, uint32_t first, uint32_t second, uint32_t third) {
    user_regs_struct regs = base_;
    regs.eax = number;
    regs.orig_eax = -1;
    regs.ebx = static_cast<long>(first);
    regs.ecx = static_cast<long>(second);
    regs.edx = static_cast<long>(third);
    regs.eip = static_cast<long>(platform_.layout().stub());
    set_registers(regs);
    resume();
    int status = wait_past_time_limit();
    if (!seccomp_stop(status)) throw ConfinementError("the child did not make the call it was set to make");
    resume();
    status = wait_past_time_limit();
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP)
      throw ConfinementError("the child did not stop after the call it was set to make");
    return static_cast<long>(registers().eax);
  }

  bool kept(uint64_t page) const {
    if (platform_.memory().simulates(reinterpret_cast<const void *>(static_cast<uintptr_t>(page)))) return true;
    for (const CodeRange &range : code_) {
      if (page >= range.start && page - range.start < range.length) return true;
    }
    return false;
  }

  // The child writes its map into a shared mapping made before the fork, sized from this
  // process's own map, which the child's is but for a line or two: however many runs of pages
  // the platform placed, the map fits. The child's copy is unmapped with the rest of it.
  void open_map_room() {
    std::ifstream own("/proc/self/maps", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(own), std::istreambuf_iterator<char>()};
    size_t size = (text.size() * 2 + kMapRoomSlack + PhysicalMemory::kPageSize - 1) & ~size_t{PhysicalMemory::kPageSize - 1};
    void *room = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw ConfinementError("cannot map the room the child writes its map into");
    map_room_ = static_cast<char *>(room);
    map_room_size_ = size;
  }
  void close_map_room() {
    if (map_room_ != nullptr) munmap(map_room_, map_room_size_);
    map_room_ = nullptr;
  }
  char *map_text() const { return map_room_; }
  size_t map_text_size() const { return map_room_size_; }

  // Everything of the child that is neither simulated memory nor PEIM code is unmapped: the
  // simulator's binary, its libraries, heap and stack, the vDSO. The stack is taken from
  // further down than the map says, should it have grown since.
  void strip() {
    std::istringstream maps{std::string(map_text())};
    close_map_room();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::string line;
    while (std::getline(maps, line)) {
      uint64_t start = 0;
      uint64_t end = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end) != 2) continue;
      if (line.find("[stack]") != std::string::npos) start = start > kStackGrowth ? start - kStackGrowth : 0;
      ranges.emplace_back(start, end);
    }
    if (ranges.empty()) throw ConfinementError("cannot read the child's address space");
    for (const auto &[start, end] : ranges) {
      for (uint64_t page = start; page < end;) {
        if (kept(page)) {
          page += PhysicalMemory::kPageSize;
          continue;
        }
        uint64_t last = page;
        while (last < end && !kept(last)) last += PhysicalMemory::kPageSize;
        if (inject(__NR_munmap, static_cast<uint32_t>(page), static_cast<uint32_t>(last - page), 0) != 0)
          throw ConfinementError("cannot unmap the simulator's own pages from the child");
        page = last;
      }
    }
    // What a PEIM reads of the Foundation, it may not write.
    if (inject(__NR_mprotect, platform_.layout().interfaces(), PhysicalMemory::kPageSize, PROT_READ) != 0)
      throw ConfinementError("cannot make the Foundation's interfaces read-only in the child");
  }

  // The child's view of a change of access this process made to its own view. It comes from
  // inside a service, on the PEIM's stack, which no exception may cross.
  void mirror(uint64_t address, uint64_t length, int protection) noexcept {
    if (address <= platform_.layout().interfaces() && platform_.layout().interfaces() - address < length) {
      protection = PROT_READ;
    }
    if (gone_) return;
    try {
      if (inject(__NR_mprotect, static_cast<uint32_t>(address), static_cast<uint32_t>(length), protection) == 0)
        return;
    } catch (const ConfinementError &) {
    }
    lost("cannot change the access of the child's pages");
  }

  // ---- Calls into the child.

  // Runs the child from `function`, its arguments at `at_call`, until it returns to the
  // return trap; the services it calls on the way are done here.
  uint64_t call(uint32_t function, uint32_t at_call) {
    if (gone_ || stop_) end_call_stopped();
    if (calls_ == kNestingLimit) end_call_with_fault({function, 0, false, false, FOUNDATION_BOUND_CALL_NESTING, kNestingLimit});
    ++calls_;
    *word_at(at_call - 4) = return_trap_;
    user_regs_struct regs = base_;
    regs.orig_eax = -1;
    regs.eip = static_cast<long>(function);
    regs.esp = static_cast<long>(at_call - 4);
    regs.eflags &= ~0x400u;  // the direction flag, clear at a call
    set_registers(regs);
    for (;;) {
      if (time_up_) {
        ConfinedStop stop;
        stop.kind = ConfinedStop::Kind::TimeLimit;
        stop.instruction = static_cast<uint32_t>(registers().eip);
        end_with(stop);
      }
      resume();
      int status = wait();
      if (!WIFSTOPPED(status)) ended(status);
      if ((status >> 16) == PTRACE_EVENT_EXIT) {
        exit_registers_ = registers();
        continue;
      }
      if (seccomp_stop(status)) {
        user_regs_struct at = registers();
        stopped_for_system_call(static_cast<uint32_t>(at.orig_eax),
                                static_cast<uint32_t>(at.eip) - kSystemCallInstructionBytes);
      }
      int signal = WSTOPSIG(status);
      user_regs_struct at = registers();
      if (signal == SIGSTOP) {
        if (!stopping_) continue;  // not this process's: the run goes on to its limit
        ConfinedStop stop;
        stop.kind = ConfinedStop::Kind::TimeLimit;
        stop.instruction = static_cast<uint32_t>(at.eip);
        end_with(stop);
      }
      siginfo_t info = {};
      if (ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) != 0) lost("cannot read the child's signal");
      if (signal == SIGSEGV || signal == SIGBUS) {
        auto access = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.si_addr));
        auto instruction = static_cast<uint32_t>(at.eip);
        if (signal == SIGSEGV && access == instruction && instruction == return_trap_) {
          --calls_;
          return (static_cast<uint64_t>(static_cast<uint32_t>(at.edx)) << 32) | static_cast<uint32_t>(at.eax);
        }
        if (signal == SIGSEGV && access == instruction && platform_.published(instruction)) {
          serve(at);
          continue;
        }
        fault(signal, info, access, at);
      }
      ConfinedStop stop;
      stop.kind = ConfinedStop::Kind::Signal;
      stop.signal = signal;
      stop.vector = exception_of(signal, info.si_code);
      stop.instruction = static_cast<uint32_t>(at.eip);
      end_with(stop);
    }
  }

  // A service, on this process's own stack: its return address and arguments are copied
  // there from where the PEIM pushed them, and the entry's stack top is moved by as much
  // while it runs, so that the depth it measures is the PEIM's own. Then back to the PEIM as
  // `ret` would take it.
  void serve(user_regs_struct &regs) {
    auto esp = static_cast<uint32_t>(regs.esp);
    uint32_t frame[1 + kArgumentWords];
    if (auto denied = platform_.memory().first_denied(word_at(esp), sizeof frame, false, true))
      end_call_with_fault({*denied, 0, false});
    std::memcpy(frame, word_at(esp), sizeof frame);
    // Below this process's frames when it serves a service nested in another, else at the
    // top of its service stack.
    uint32_t here = stack_pointer();
    bool nested = here > service_stack_ && here - service_stack_ <= kServiceStackBytes;
    // Could this call be one this process cannot serve? From a notification, with the stack
    // pointer above where the service that fired it was called (whose frames lie there on a
    // board), as the emulated PC refuses it; or with too little of this process's stack left.
    // Either is the PEIM's fault at the service it called, at the bound it reached.
    auto service = static_cast<uint32_t>(regs.eip);
    if (peim_stack_ != 0 && esp > peim_stack_ - kNestedGap)
      end_call_with_fault({service, service, true, false, FOUNDATION_BOUND_SERVICE_FRAMES, 0});
    if (nested && here - service_stack_ < kServiceRoom)
      end_call_with_fault({service, service, true, false, FOUNDATION_BOUND_SERVICE_STACK, kServiceRoom});
    uint32_t top = nested ? here - kNestedGap : service_stack_ + kServiceStackBytes;
    uint32_t arguments = ((top - sizeof frame) & ~15u) + 4;
    std::memcpy(word_at(arguments - 4), frame, sizeof frame);
    // Moved from the entry's own stack top, not from one an outer service moved already: the
    // depth a service nested under notifications measures is the PEIM's own too.
    UINTN outer_top = 0;
    UINTN outer_entry_top = entry_top_;
    if (entry_stack_top_ != nullptr) {
      outer_top = *entry_stack_top_;
      if (serving_ == 0) entry_top_ = outer_top;
      if (entry_top_ != 0) *entry_stack_top_ = entry_top_ + (arguments - (esp + 4));
    }
    uint32_t outer_peim_stack = peim_stack_;
    uint32_t outer_serving = serving_;
    peim_stack_ = esp;
    serving_ = service;
    uint64_t result = call_with_arguments_at(service, arguments);
    peim_stack_ = outer_peim_stack;
    serving_ = outer_serving;
    entry_top_ = outer_entry_top;
    if (entry_stack_top_ != nullptr) *entry_stack_top_ = outer_top;
    regs.eax = static_cast<long>(static_cast<uint32_t>(result));
    regs.edx = static_cast<long>(static_cast<uint32_t>(result >> 32));
    regs.eip = static_cast<long>(frame[0]);
    regs.esp = static_cast<long>(esp + 4);
    set_registers(regs);
  }

  // A fault in memory the guard covers ends the run as a fault, as in this process; one
  // that breaks the protection of the image's own pages stops it, as a signal.
  [[noreturn]] void fault(int signal, const siginfo_t &info, uint32_t access, const user_regs_struct &at) {
    // An exception that is no access (a #GP, an alignment check) names its instruction only:
    // the address Linux gives with it is none the PEIM touched.
    if (auto vector = exception_of(signal, info.si_code)) {
      ConfinedStop stop;
      stop.kind = ConfinedStop::Kind::Signal;
      stop.signal = signal;
      stop.vector = vector;
      stop.instruction = static_cast<uint32_t>(at.eip);
      end_with(stop);
    }
    bool unmapped = signal == SIGSEGV && info.si_code == SEGV_MAPERR;
    if (auto address = platform_.memory().guarded_fault(info.si_addr, unmapped)) {
      end_call_with_fault({*address, static_cast<uint32_t>(at.eip), true});
    }
    ConfinedStop stop;
    stop.kind = ConfinedStop::Kind::Signal;
    stop.signal = signal;
    stop.instruction = static_cast<uint32_t>(at.eip);
    stop.access = access;
    end_with(stop);
  }

  [[noreturn]] void stopped_for_system_call(uint32_t number, uint32_t instruction) {
    ConfinedStop stop;
    stop.kind = ConfinedStop::Kind::SystemCall;
    stop.signal = SIGSYS;
    stop.system_call = number;
    stop.instruction = instruction;
    end_with(stop);
  }

  // The child is gone: killed by the filter for a call of its own, or ended some other way.
  [[noreturn]] void ended(int status) {
    gone_ = true;
    ConfinedStop stop;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) {
      stop.kind = ConfinedStop::Kind::SystemCall;
      stop.signal = SIGSYS;
      if (exit_registers_) {
        stop.system_call = static_cast<uint32_t>(exit_registers_->orig_eax);
        stop.instruction = static_cast<uint32_t>(exit_registers_->eip) - kSystemCallInstructionBytes;
      }
    } else if (WIFSIGNALED(status)) {
      stop.kind = ConfinedStop::Kind::Signal;
      stop.signal = WTERMSIG(status);
      if (exit_registers_) stop.instruction = static_cast<uint32_t>(exit_registers_->eip);
    } else {
      stop.kind = ConfinedStop::Kind::Exited;
      stop.exit_status = WEXITSTATUS(status);
    }
    stop_ = stop;
    end_call_stopped();
  }

  [[noreturn]] void end_with(const ConfinedStop &stop) {
    stop_ = stop;
    kill_child();
    end_call_stopped();
  }

  // Killed, and waited for through the stops its exit still passes.
  void kill_child() {
    kill(pid_, SIGKILL);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_ || WIFEXITED(status) || WIFSIGNALED(status)) break;
      ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    }
    gone_ = true;
  }

  Platform &platform_;
  std::vector<CodeRange> code_;
  unsigned time_limit_;
  uint32_t return_trap_;
  pid_t pid_ = -1;
  bool gone_ = false;
  bool stopping_ = false;
  bool time_up_ = false;  // the time limit's stop was met during an injection
  uint32_t peim_stack_ = 0;           // while a service runs: the PEIM's stack pointer at its call
  uint32_t serving_ = 0;              // while a service runs: the function the PEIM called
  UINTN entry_top_ = 0;               // while a service runs: the entry's stack top, unmoved
  unsigned calls_ = 0;                // calls into the child under way
  UINTN *entry_stack_top_ = nullptr;  // where the Foundation keeps the entry's stack top
  uint32_t service_stack_ = 0;        // the lowest address of this process's service stack
  void *service_mapping_ = MAP_FAILED;
  char *map_room_ = nullptr;  // where the child writes its map, until this process has read it
  size_t map_room_size_ = 0;
  double deadline_ = 0;
  user_regs_struct base_ = {};
  std::optional<user_regs_struct> exit_registers_;
  std::optional<ConfinedStop> stop_;
  std::vector<uint8_t> signal_stack_;
  stack_t previous_stack_ = {};
  sigset_t previous_mask_ = {};
  bool signals_set_ = false;
};

}  // namespace

std::optional<ConfinedStop> run_with_confined_peims(Platform &platform, const std::vector<CodeRange> &code,
                                                    unsigned time_limit_seconds, const std::function<void()> &work) {
  ConfinedChild child(platform, code, time_limit_seconds);
  child.start();
  work();
  return child.stop();
}

}  // namespace capsule_sim

#else

namespace capsule_sim {

std::optional<ConfinedStop> run_with_confined_peims(Platform &, const std::vector<CodeRange> &, unsigned,
                                                    const std::function<void()> &) {
  throw ConfinementError("PEIM code is confined only in the 32-bit build");
}

}  // namespace capsule_sim

#endif

namespace capsule_sim {

ConfinedRun run_confined(Platform &platform, EFI_PEIM_ENTRY_POINT2 entry, const CodeRange &peim_code,
                         unsigned time_limit_seconds) {
  ConfinedRun run;
  run.stop = run_with_confined_peims(platform, {peim_code}, time_limit_seconds,
                                     [&] { run.result = platform.run_entry(entry); });
  run.record = platform.record();
  return run;
}

}  // namespace capsule_sim
