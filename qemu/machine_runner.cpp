// One boot of the emulated-PC test firmware (a test harness, not product) under QEMU.
#include "qemu/machine_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "machine/machine_protocol.h"
#include "qemu/scratch_files.h"

namespace capsule_machine {

namespace {

constexpr uint64_t kFlashAlignment = 0x10000;
constexpr uint64_t kLargestImage = 32ull << 20;
constexpr uint64_t k4GiB = 1ull << 32;

// A scratch directory for one run, removed with everything in it.
// QEMU's option lists split at commas; a comma inside a value is written twice.
std::string option_value(const std::string &text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == ',') escaped += ',';
  }
  return escaped;
}

struct Exited {
  bool in_time = true;
  int status = -1;  // the exit status, or -1 when a signal ended it
};

// Starts argv[0] with stdin and stdout on /dev/null and stderr to `errors`. An exec that fails
// is told through a pipe that closes on a successful exec.
pid_t start(const std::vector<std::string> &arguments, const std::string &errors) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw RunError("cannot make a pipe: " + std::string(std::strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) throw RunError("cannot fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_RDWR);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    if (err >= 0) dup2(err, STDERR_FILENO);
    execvp(argv[0], argv.data());
    int failure = errno;
    ssize_t ignored = write(report[1], &failure, sizeof(failure));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int failure = 0;
  ssize_t got = read(report[0], &failure, sizeof(failure));
  close(report[0]);
  if (got == sizeof(failure)) {
    waitpid(pid, nullptr, 0);
    throw RunError("cannot run " + arguments[0] + ": " + std::strerror(failure) +
                   (failure == ENOENT ? " (QEMU for x86 comes with the Debian package qemu-system-x86, which "
                                        "scripts/install-deps installs)"
                                      : ""));
  }
  return pid;
}

// Waits for the child until the deadline, then ends it: the watchdog of a run that never returns.
Exited wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  Exited exited;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw RunError("cannot wait for QEMU: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited.in_time = false;
      return exited;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) exited.status = WEXITSTATUS(status);
  return exited;
}

bool is_fault(const Event &record) {
  return std::holds_alternative<PageFault>(record) || std::holds_alternative<Exception>(record) ||
         std::holds_alternative<DoubleFault>(record);
}

// What the run came to: the firmware's exit code must agree with its last event.
Outcome outcome_of(const Exited &exited, const DecodedEvents &decoded) {
  if (!exited.in_time) return Outcome::did_not_return;
  if (decoded.problem) return Outcome::garbled;
  const Event *last = decoded.events.empty() ? nullptr : &decoded.events.back();
  if (exited.status == MachineQemuStatus(MACHINE_EXIT_FINISHED) && last && std::holds_alternative<Finished>(*last)) {
    return Outcome::finished;
  }
  if (exited.status == MachineQemuStatus(MACHINE_EXIT_FAULTED) && last && is_fault(*last)) return Outcome::faulted;
  if (exited.status == MachineQemuStatus(MACHINE_EXIT_REFUSED) && last && std::holds_alternative<Refused>(*last)) {
    return Outcome::refused;
  }
  if (exited.status == MachineQemuStatus(MACHINE_EXIT_CUT) && last && std::holds_alternative<Cut>(*last)) {
    return Outcome::cut;
  }
  if (exited.status == 0) return Outcome::reset;
  return Outcome::qemu_failed;
}

}  // namespace

int start_qemu(const std::vector<std::string> &arguments, const std::string &errors) {
  return start(arguments, errors);
}

Outcome run_outcome(bool in_time, int qemu_status, const DecodedEvents &decoded) {
  return outcome_of(Exited{in_time, qemu_status}, decoded);
}

uint32_t flash_base_of(const std::string &bios) {
  std::error_code error;
  uint64_t size = std::filesystem::file_size(bios, error);
  if (error) throw RunError(bios + ": " + error.message());
  if (size == 0 || size % kFlashAlignment != 0 || size > kLargestImage) {
    throw RunError(bios + ": " + std::to_string(size) +
                   " bytes; a -bios image is a multiple of 64 KiB, at most 32 MiB");
  }
  return static_cast<uint32_t>(k4GiB - size);
}

std::vector<std::string> qemu_arguments(const RunOptions &options, const std::string &input_path,
                                        const std::string &console_path) {
  std::vector<std::string> arguments = {
      options.qemu,
      "-M",
      "pc",
      "-accel",
      "tcg",
      "-cpu",
      options.cpu,
      "-m",
      std::to_string(options.memory_mib),
      "-nodefaults",
      "-vga",
      "none",
      "-display",
      "none",
      "-monitor",
      "none",
      "-serial",
      "none",
      "-chardev",
      "file,id=console,path=" + option_value(console_path),
      "-device",
      "isa-debugcon,iobase=0x402,chardev=console",
      "-device",
      "isa-debug-exit,iobase=0xf4,iosize=0x04",
      "-fw_cfg",
      std::string("name=") + (options.batch ? MACHINE_BATCH_NAME : MACHINE_INPUT_NAME) + ",file=" +
          option_value(input_path)};
  if (options.store.empty()) {
    arguments.insert(arguments.end(), {"-bios", std::filesystem::absolute(options.bios).string()});
  } else {
    arguments.insert(arguments.end(),
                     {"-drive",
                      "if=pflash,format=raw,unit=0,readonly=on,file=" +
                          option_value(std::filesystem::absolute(options.bios).string()),
                      "-drive",
                      "if=pflash,format=raw,unit=1,file=" + option_value(std::filesystem::absolute(options.store).string())});
  }
  if (!options.reboot) arguments.push_back("-no-reboot");
  if (!options.memory_file.empty()) {
    arguments.insert(arguments.end(),
                     {"-object",
                      "memory-backend-file,id=guest-ram,share=on,size=" + std::to_string(options.memory_mib) +
                          "M,mem-path=" + option_value(std::filesystem::absolute(options.memory_file).string()),
                      "-machine", "memory-backend=guest-ram"});
  }
  return arguments;
}

namespace {
MachineRun run_in(const ScratchDirectory &scratch, const RunOptions &options, std::span<const uint8_t> input_file);
}  // namespace

MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file) {
  ScratchDirectory scratch{"capsule-machine"};
  return run_in(scratch, options, input_file);
}

MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file,
                       std::span<const uint8_t> bios_image) {
  ScratchDirectory scratch{"capsule-machine"};
  RunOptions with_image = options;
  with_image.bios = scratch.file("flash.fd");
  write_file(with_image.bios, bios_image);
  return run_in(scratch, with_image, input_file);
}

FlashUnits split_flash(std::span<const uint8_t> image, uint32_t store_size) {
  constexpr uint32_t kUnit = 0x1000;
  if (store_size == 0 || store_size % kUnit != 0 || image.size() % kUnit != 0 || image.size() <= store_size ||
      image.size() > (8u << 20)) {
    throw RunError("a flash image of " + std::to_string(image.size()) + " bytes cannot be two pflash units with a " +
                   std::to_string(store_size) + "-byte store (4 KiB multiples, 8 MiB in all at most)");
  }
  return {{image.begin() + store_size, image.end()}, {image.begin(), image.begin() + store_size}};
}

namespace {

// The unit an earlier run left, in place of the flash image's, when the file exists.
void take_store_file(const std::string &path, std::vector<uint8_t> &unit) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return;
  std::vector<uint8_t> earlier = read_file(path);
  if (earlier.size() != unit.size()) {
    throw std::invalid_argument("--store " + path + ": " + std::to_string(earlier.size()) + " bytes, not the " +
                                std::to_string(unit.size()) + " bytes of the emulated PC's writable unit");
  }
  unit = std::move(earlier);
}

}  // namespace

MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file, FlashUnits &units) {
  ScratchDirectory scratch{"capsule-machine"};
  RunOptions with_units = options;
  with_units.bios = scratch.file("code.fd");
  with_units.store = scratch.file("store.fd");
  if (!options.store_file.empty()) take_store_file(options.store_file, units.store);
  write_file(with_units.bios, units.code);
  write_file(with_units.store, units.store);
  MachineRun run = run_in(scratch, with_units, input_file);
  std::vector<uint8_t> store = read_file(with_units.store);
  if (store.size() != units.store.size()) throw RunError("the store's unit changed size under QEMU");
  units.store = std::move(store);
  if (!options.store_file.empty()) write_file(options.store_file, units.store);
  return run;
}

namespace {

MachineRun run_in(const ScratchDirectory &scratch, const RunOptions &options, std::span<const uint8_t> input_file) {
  const std::string input = scratch.file("input.bin");
  const std::string console = scratch.file("console.bin");
  const std::string errors = scratch.file("qemu.err");
  write_file(input, input_file);
  if (!options.memory_file.empty()) std::filesystem::remove(options.memory_file);  // RAM starts anew
  std::vector<std::string> arguments = qemu_arguments(options, input, console);
  for (size_t index = 0; index < options.fw_cfg_files.size(); ++index) {
    const auto &[name, bytes] = options.fw_cfg_files[index];
    std::string path = scratch.file("fw_cfg" + std::to_string(index) + ".bin");
    write_file(path, bytes);
    arguments.insert(arguments.end(), {"-fw_cfg", "name=" + option_value(name) + ",file=" + option_value(path)});
  }
  auto started = std::chrono::steady_clock::now();
  pid_t pid = start(arguments, errors);
  Exited exited = wait_for(pid, options.timeout);
  MachineRun run;
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  DecodedEvents decoded = decode_events(read_file(console));
  run.outcome = outcome_of(exited, decoded);
  run.events = std::move(decoded.events);
  run.qemu_status = exited.status;
  run.detail = decoded.problem ? *decoded.problem : first_line(read_file(errors));
  return run;
}

}  // namespace

std::optional<std::string> harness_failure(const MachineRun &run, const RunOptions &options) {
  bool started = std::any_of(run.events.begin(), run.events.end(),
                             [](const Event &record) { return std::holds_alternative<Started>(record); });
  switch (run.outcome) {
    case Outcome::qemu_failed:
    case Outcome::garbled:
      return outcome_text(run, options);
    case Outcome::did_not_return:
      if (started) return std::nullopt;
      return "QEMU did not start the test firmware within " + std::to_string(options.timeout.count()) +
             " ms (no event on its debug console); the watchdog ended it";
    default:
      return std::nullopt;
  }
}

std::string outcome_text(const MachineRun &run, const RunOptions &options) {
  switch (run.outcome) {
    case Outcome::finished:
      return "finished";
    case Outcome::faulted:
      return "faulted";
    case Outcome::refused:
      return "refused its input";
    case Outcome::did_not_return:
      return "the run did not return within " + std::to_string(options.timeout.count()) + " ms; the watchdog ended it";
    case Outcome::cut:
      return "the power was cut where the run asked";
    case Outcome::reset:
      return "the machine reset (a triple fault, or a reset) before the firmware reported an end";
    case Outcome::qemu_failed:
      return "QEMU ended with status " + std::to_string(run.qemu_status) +
             (run.detail.empty() ? "" : ": " + run.detail);
    case Outcome::garbled:
      return "the debug console held " + run.detail;
  }
  return "unknown";
}

}  // namespace capsule_machine
