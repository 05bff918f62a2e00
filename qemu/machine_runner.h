// Boots the emulated-PC test firmware (a test harness, not product) once under
// qemu-system-i386: writes the input file, runs QEMU with an argument vector (no shell) under
// a watchdog, and decodes what the firmware wrote to the debug console.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qemu/machine_events.h"

namespace capsule_machine {

struct RunOptions {
  std::string qemu = "qemu-system-i386";
  std::string bios;  // the -bios image; taken as an absolute path
  std::chrono::milliseconds timeout{10000};
  uint32_t memory_mib = 512;
  // Let the machine reset and boot again (QEMU without -no-reboot), as a run across a warm
  // reset needs; a reset loop then ends at the watchdog.
  bool reboot = false;
  // With a store: `bios` is pflash unit 0 (the code, read-only, ending at 4 GiB) and this
  // file pflash unit 1 (the variable store, writable, directly below it), in place of -bios.
  std::string store;
  // More files for the firmware to read through fw_cfg: name, bytes.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> fw_cfg_files = {};
  // The input file is a batch of inputs (qemu/machine_batch.h), given as MACHINE_BATCH_NAME.
  bool batch = false;
  // With a path: the guest's RAM is this file (made anew for each QEMU process, so that a new
  // process starts with RAM lost), and it holds what the last run left after QEMU ends
  // (qemu/guest_memory reads it).
  std::string memory_file = {};
  // With a path, for a run on two units: the store's unit is read from this file when it
  // exists (it must be the unit's size) and written back after the run, so that runs follow
  // one another on one store.
  std::string store_file = {};
  // The processor model: QEMU's default 32-bit one has no no-execute bit, which the test
  // firmware's paging needs (it refuses to boot on a model without it).
  std::string cpu = "qemu32,+nx";
};

enum class Outcome {
  finished,        // the firmware ran everything and said so
  faulted,         // it reported a fault and ended
  refused,         // it refused its input and ended
  did_not_return,  // the watchdog ended QEMU
  reset,           // QEMU ended without the firmware's word: a triple fault or a reset
  cut,             // the firmware cut the power where it was told to
  qemu_failed,     // QEMU ended some other way (its own error)
  garbled,         // the debug console held something that is not an event
};

struct MachineRun {
  Outcome outcome = Outcome::qemu_failed;
  std::vector<Event> events;
  int qemu_status = -1;  // QEMU's exit status; -1 when the watchdog or a signal ended it
  std::string detail;    // QEMU's first line on stderr, or what could not be decoded
  std::chrono::milliseconds elapsed{0};
};

// The run could not be started at all: QEMU missing, an image that cannot be one, no scratch.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The lowest address of a -bios image, which QEMU maps to end at 4 GiB: its size must be a
// multiple of 64 KiB, at most 32 MiB.
uint32_t flash_base_of(const std::string &bios);

// QEMU's arguments for a run, the program first.
std::vector<std::string> qemu_arguments(const RunOptions &options, const std::string &input_path,
                                        const std::string &console_path);

MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file);

// QEMU started with `arguments` (the program first), standard input and output on /dev/null and
// standard error to the file `errors`; the caller waits for it. Throws RunError when it cannot start.
int start_qemu(const std::vector<std::string> &arguments, const std::string &errors);

// What a run came to from how QEMU ended and the events it left.
Outcome run_outcome(bool in_time, int qemu_status, const DecodedEvents &decoded);
// The same with the -bios image given as bytes (options.bios is not read).
MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file,
                       std::span<const uint8_t> bios_image);

// A flash image on two pflash units: the code part that ends at 4 GiB and the variable
// store's part below it, each a multiple of 4 KiB.
struct FlashUnits {
  std::vector<uint8_t> code;
  std::vector<uint8_t> store;  // what the run leaves in it is read back after the run
};

// The flash image whose first store_size bytes are the store's unit (the NV-data volume).
FlashUnits split_flash(std::span<const uint8_t> image, uint32_t store_size);

// A run on two units: both written to the run's own files (the caller's bytes are a copy the
// chip never touches), unit 1 writable, and units.store set to what the chip then holds.
// Throws std::invalid_argument for a store_file of another size than the unit.
MachineRun run_machine(const RunOptions &options, std::span<const uint8_t> input_file, FlashUnits &units);

// What went wrong with the harness rather than with what it ran: QEMU's own failure, a debug
// console that holds no events, or a watchdog that ended QEMU before the test firmware
// started. Nothing when the run's end is the firmware's (or the module's) to answer for.
std::optional<std::string> harness_failure(const MachineRun &run, const RunOptions &options);

// "finished", "faulted", ..., with the watchdog's time for a run that did not return.
std::string outcome_text(const MachineRun &run, const RunOptions &options);

}  // namespace capsule_machine
