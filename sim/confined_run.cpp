// The child traces itself to the parent and stops, gives up core dumps, installs the
// filter, runs the entry and writes its records to a pipe. The parent reads the pipe,
// follows the child's stops (a signal on its way, the moment of exit) to learn where it
// was, and enforces the time limit. Everything the parent reports it saw itself; of what
// the child sends it trusts only what decodes whole.
#include "sim/confined_run.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/record_stream.h"

namespace capsule_sim {
namespace {

#if defined(__i386__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_I386;
uint64_t instruction_of(const user_regs_struct &regs) { return static_cast<uint32_t>(regs.eip); }
uint64_t system_call_of(const user_regs_struct &regs) { return static_cast<uint32_t>(regs.orig_eax); }
#elif defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
uint64_t instruction_of(const user_regs_struct &regs) { return regs.rip; }
uint64_t system_call_of(const user_regs_struct &regs) { return regs.orig_rax; }
#else
#error "the confined run knows the registers of x86 processes only"
#endif

// int 0x80, sysenter and syscall are all two bytes long; the instruction pointer of a
// process in a system call lies just past the instruction.
constexpr uint64_t kSystemCallInstructionBytes = 2;

// Exit statuses of a child that ends before running the entry, or whose platform fails.
constexpr int kChildCannotTrace = 120;
constexpr int kChildCannotFilter = 121;
constexpr int kChildPlatformFailed = 122;

constexpr size_t kMostRecordBytes = 64u << 20;
constexpr int kPollMilliseconds = 2;

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(uint16_t test, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{static_cast<uint16_t>(BPF_JMP | test | BPF_K), if_true, if_false, k};
}
sock_filter load(uint32_t offset) { return statement(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter kill_process() { return statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS); }
sock_filter allow_call() { return statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }

constexpr uint32_t kInstructionLow = offsetof(seccomp_data, instruction_pointer);

// A system call made from the PEIM's own code is killed, whatever it is: the PEIM has no
// business with the system, and so cannot speak for the platform on its pipe either.
void refuse_calls_from(std::vector<sock_filter> &program, const CodeRange &code) {
  if (code.length == 0) return;
  uint64_t end = std::min<uint64_t>(code.start + code.length, 0xFFFFFFFF);
#if defined(__x86_64__)
  program.push_back(load(kInstructionLow + 4));
  program.push_back(jump(BPF_JEQ, static_cast<uint32_t>(code.start >> 32), 0, 4));
#endif
  // The instruction pointer lies past the instruction: in (start, end].
  program.push_back(load(kInstructionLow));
  program.push_back(jump(BPF_JGT, static_cast<uint32_t>(code.start), 0, 2));
  program.push_back(jump(BPF_JGT, static_cast<uint32_t>(end), 1, 0));
  program.push_back(kill_process());
}

// Allowed while the PEIM runs, to the platform: pages (AllocatePages maps them, the
// records grow on the heap), the fault trap's signal handling, writing to the result
// pipe and to standard error (the platform's own complaints), an abort of its own, and
// the exit. Any other call, or one made through another architecture's entry, kills the
// process.
std::vector<sock_filter> filter_program(int result_fd, pid_t self, const std::vector<CodeRange> &peim_code) {
  std::vector<sock_filter> program = {
      load(offsetof(seccomp_data, arch)),
      jump(BPF_JEQ, kArchitecture, 1, 0),
      kill_process(),
  };
  for (const CodeRange &range : peim_code) refuse_calls_from(program, range);
  program.push_back(load(offsetof(seccomp_data, nr)));
  auto allow = [&](uint32_t number) {
    program.push_back(jump(BPF_JEQ, number, 0, 1));
    program.push_back(allow_call());
  };
  // Only when the first argument is one of `values` (its low 32 bits are all these calls
  // read); the number is reloaded after, for the tests that follow.
  auto allow_first_argument = [&](uint32_t number, std::vector<uint32_t> values) {
    program.push_back(jump(BPF_JEQ, number, 0, static_cast<uint8_t>(2 * values.size() + 2)));
    program.push_back(load(offsetof(seccomp_data, args[0])));
    for (uint32_t value : values) {
      program.push_back(jump(BPF_JEQ, value, 0, 1));
      program.push_back(allow_call());
    }
    program.push_back(kill_process());
  };
#if defined(__NR_mmap2)
  allow(__NR_mmap2);
#endif
#if defined(__NR_sigreturn)
  allow(__NR_sigreturn);
#endif
  allow(__NR_mmap);
  allow(__NR_mprotect);
  allow(__NR_munmap);
  allow(__NR_mremap);
  allow(__NR_madvise);
  allow(__NR_brk);
  allow(__NR_rt_sigprocmask);
  allow(__NR_rt_sigreturn);
  allow(__NR_getpid);
  allow(__NR_gettid);
  allow(__NR_exit);
  allow(__NR_exit_group);
  allow_first_argument(__NR_tgkill, {static_cast<uint32_t>(self)});
  allow_first_argument(__NR_rt_sigaction, {SIGSEGV, SIGBUS, SIGABRT});
  allow_first_argument(__NR_write, {static_cast<uint32_t>(result_fd), STDERR_FILENO});
  program.push_back(kill_process());
  return program;
}

bool install_filter(int result_fd, const std::vector<CodeRange> &peim_code) {
  std::vector<sock_filter> program = filter_program(result_fd, getpid(), peim_code);
  sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// A fault or a killed call would otherwise leave a core file of the whole address space.
void give_up_core_dumps() {
  rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Limits the child cannot raise: CPU time a little beyond the run's time limit, should the
// parent's watch ever miss it, and address space beyond what the child holds at its start
// only as much as the platform's own pages and those AllocatePages hands out can take.
constexpr rlim_t kAddressSpaceMargin = rlim_t{512} << 20;

void limit_resources(unsigned time_limit_seconds) {
  rlimit cpu = {rlim_t{time_limit_seconds} + 2, rlim_t{time_limit_seconds} + 2};
  setrlimit(RLIMIT_CPU, &cpu);
  FILE *statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
  if (statm != nullptr) std::fclose(statm);
  if (!read) return;
  rlim_t held = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit space = {held + kAddressSpaceMargin, held + kAddressSpaceMargin};
  setrlimit(RLIMIT_AS, &space);
}

void write_all(int fd, const std::vector<uint8_t> &bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count <= 0) _exit(kChildPlatformFailed);
    written += static_cast<size_t>(count);
  }
}

[[noreturn]] void child(const ConfinedWork &work, const std::vector<CodeRange> &peim_code, int result_fd,
                        unsigned time_limit_seconds) {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kChildCannotTrace);
  raise(SIGSTOP);  // the parent sets its trace options here
  give_up_core_dumps();
  limit_resources(time_limit_seconds);
  if (!install_filter(result_fd, peim_code)) _exit(kChildCannotFilter);
  try {
    write_all(result_fd, work());
  } catch (const std::exception &error) {
    const char *what = error.what();
    if (write(STDERR_FILENO, what, strlen(what)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) _exit(kChildPlatformFailed);
    _exit(kChildPlatformFailed);
  }
  _exit(0);
}

double now_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the parent learns of the child along the way.
class Watch {
 public:
  Watch(pid_t pid, int pipe_fd, unsigned time_limit)
      : pid_(pid), pipe_fd_(pipe_fd), deadline_(now_seconds() + time_limit) {}
  ~Watch() {
    if (pipe_fd_ >= 0) close(pipe_fd_);
  }

  // Follows the child to its end; returns its wait status.
  int follow() {
    for (;;) {
      wait_for_pipe();
      int status = 0;
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
          while (pipe_fd_ >= 0) wait_for_pipe();
          return status;
        }
        if (WIFSTOPPED(status)) on_stop(status);
      } else if (got < 0 && errno != EINTR) {
        throw ConfinementError(std::string("cannot follow the child: ") + std::strerror(errno));
      }
      if (!stopping_ && now_seconds() > deadline_) {
        stopping_ = true;
        kill(pid_, SIGSTOP);
      }
      if (too_much_) kill(pid_, SIGKILL);
    }
  }

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  bool timed_out() const { return stopping_; }
  bool too_much() const { return too_much_; }

  std::optional<uint64_t> stopped_at;  // where the time limit found it
  std::optional<uint64_t> exit_instruction;
  std::optional<uint64_t> exit_system_call;
  int last_signal = 0;
  std::optional<uint64_t> last_signal_instruction;
  std::optional<uint64_t> last_signal_access;

 private:
  // Reads what the pipe holds, waiting a moment for it; once it is closed, only waits.
  void wait_for_pipe() {
    if (pipe_fd_ < 0) {
      timespec pause = {0, kPollMilliseconds * 1000000L};
      nanosleep(&pause, nullptr);
      return;
    }
    pollfd wait = {pipe_fd_, POLLIN, 0};
    if (poll(&wait, 1, kPollMilliseconds) <= 0) return;
    uint8_t chunk[65536];
    ssize_t count = read(pipe_fd_, chunk, sizeof chunk);
    if (count <= 0) {
      close(pipe_fd_);
      pipe_fd_ = -1;
      return;
    }
    bytes_.insert(bytes_.end(), chunk, chunk + count);
    if (bytes_.size() > kMostRecordBytes) too_much_ = true;
  }

  std::optional<user_regs_struct> registers() const {
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return std::nullopt;
    return regs;
  }

  void resume(int signal) {
    ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void *>(static_cast<uintptr_t>(signal)));
  }

  void on_stop(int status) {
    int event = status >> 16;
    int signal = WSTOPSIG(status);
    auto regs = registers();
    if (event == PTRACE_EVENT_EXIT) {
      if (regs) {
        exit_instruction = instruction_of(*regs);
        exit_system_call = system_call_of(*regs);
      }
      resume(0);
      return;
    }
    if (signal == SIGSTOP) {
      // The time limit's stop: note where it was, and end it. A stop from elsewhere is
      // not passed on, so that the run goes on to its limit.
      if (!stopping_) return resume(0);
      if (regs) stopped_at = instruction_of(*regs);
      kill(pid_, SIGKILL);
      return;
    }
    // A signal on its way: the fault trap may take it, or it ends the child.
    last_signal = signal;
    last_signal_instruction = regs ? std::optional<uint64_t>(instruction_of(*regs)) : std::nullopt;
    last_signal_access.reset();
    siginfo_t info;
    if ((signal == SIGSEGV || signal == SIGBUS) && ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0) {
      last_signal_access = reinterpret_cast<uintptr_t>(info.si_addr);
    }
    resume(signal);
  }

  pid_t pid_;
  int pipe_fd_;
  double deadline_;
  bool stopping_ = false;
  bool too_much_ = false;
  std::vector<uint8_t> bytes_;
};

void start_tracing(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotTrace)
      throw ConfinementError("the system does not let the run be traced (ptrace)");
    throw ConfinementError("the child did not stop to be traced");
  }
  long options = PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(options)) != 0) {
    int error = errno;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    throw ConfinementError(std::string("cannot trace the run: ") + std::strerror(error));
  }
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
}

ConfinedStop signal_stop(const Watch &watch, int signal) {
  ConfinedStop stop;
  stop.signal = signal;
  if (signal == SIGSYS) {
    // The filter's kill: the registers at exit still hold the call and where it was made.
    stop.kind = ConfinedStop::Kind::SystemCall;
    if (watch.exit_system_call) stop.system_call = static_cast<uint32_t>(*watch.exit_system_call);
    if (watch.exit_instruction) stop.instruction = *watch.exit_instruction - kSystemCallInstructionBytes;
    return stop;
  }
  stop.kind = ConfinedStop::Kind::Signal;
  if (signal == watch.last_signal) {
    stop.instruction = watch.last_signal_instruction;
    stop.access = watch.last_signal_access;
  } else {
    stop.instruction = watch.exit_instruction;
  }
  return stop;
}

ConfinedStop stop_of(const Watch &watch, int status) {
  ConfinedStop stop;
  if (watch.timed_out()) {
    stop.kind = ConfinedStop::Kind::TimeLimit;
    stop.instruction = watch.stopped_at;
    return stop;
  }
  if (WIFSIGNALED(status)) return signal_stop(watch, WTERMSIG(status));
  stop.kind = ConfinedStop::Kind::Exited;
  stop.exit_status = WEXITSTATUS(status);
  stop.instruction = watch.exit_instruction;
  return stop;
}

}  // namespace

ConfinedStop damaged_records(std::string problem) {
  ConfinedStop stop;
  stop.kind = ConfinedStop::Kind::DamagedRecords;
  stop.problem = std::move(problem);
  return stop;
}

ConfinedBytes run_confined_work(const ConfinedWork &work, const std::vector<CodeRange> &peim_code,
                                unsigned time_limit_seconds) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw ConfinementError("cannot make the result pipe");
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw ConfinementError("cannot start the child process");
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    child(work, peim_code, pipe_fds[1], time_limit_seconds);
  }
  close(pipe_fds[1]);
  try {
    start_tracing(pid);
  } catch (...) {
    close(pipe_fds[0]);
    throw;
  }
  Watch watch(pid, pipe_fds[0], time_limit_seconds);
  int status = watch.follow();

  ConfinedBytes run;
  if (watch.too_much()) {
    run.stop = damaged_records("the child wrote more than a run's records can hold");
    return run;
  }
  bool returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!returned) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotFilter)
      throw ConfinementError("the system does not take the seccomp filter");
    run.stop = stop_of(watch, status);
    return run;
  }
  run.bytes = watch.bytes();
  return run;
}

ConfinedRun run_confined(Platform &platform, EFI_PEIM_ENTRY_POINT2 entry, const CodeRange &peim_code,
                         unsigned time_limit_seconds) {
  auto work = [&] {
    platform.run_entry(entry);
    return platform.stream();
  };
  ConfinedBytes bytes = run_confined_work(work, {peim_code}, time_limit_seconds);
  ConfinedRun run;
  run.stop = std::move(bytes.stop);
  if (run.stop) return run;
  try {
    StreamRun decoded = decode_record_stream(bytes.bytes, StreamEnd::Whole);
    if (decoded.result.status.has_value() == decoded.result.fault.has_value())
      throw StreamError("the run ends in neither a status nor a fault");
    run.result = decoded.result;
    run.record = std::move(decoded.record);
  } catch (const StreamError &error) {
    run.stop = damaged_records(error.what());
  }
  return run;
}

}  // namespace capsule_sim
