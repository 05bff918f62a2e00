// Many boots in one QEMU process: the batch file, the watch over each input's time, and the
// console's events cut back into one run per input.
#include "qemu/machine_batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "machine/machine_protocol.h"
#include "qemu/scratch_files.h"

namespace capsule_machine {
namespace {

using Clock = std::chrono::steady_clock;

void put32(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void put16(std::vector<uint8_t> &out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// An input of a batch as the batch file holds it: its own file with one more entry, its
// store's pages at the store unit's own addresses, written after it.
struct BatchPiece {
  std::span<const uint8_t> input;
  std::vector<uint8_t> store_entry;
};

BatchPiece piece_of(const BatchInput &item, uint32_t store_base) {
  if (item.input.size() < sizeof(MACHINE_INPUT_HEADER)) throw RunError("a batch input without its header");
  std::vector<uint8_t> entry;
  auto pages = static_cast<uint32_t>(item.store.size() / kPageSize);
  put16(entry, MACHINE_INPUT_STORE);
  put16(entry, 0);
  put32(entry, static_cast<uint32_t>(sizeof(MACHINE_INPUT_PAGES_BODY) + item.store.size()));
  put32(entry, store_base);
  put32(entry, pages);
  entry.insert(entry.end(), item.store.begin(), item.store.end());
  return {item.input, std::move(entry)};
}

// The batch file: its header, where each input lies, and the inputs. It is written piece by
// piece from the inputs as they are, since a batch may hold capsules of tens of MiB.
void write_batch_file(const std::string &path, const std::vector<BatchPiece> &pieces, uint32_t first) {
  std::vector<uint8_t> head;
  put32(head, MACHINE_BATCH_SIGNATURE);
  put32(head, MACHINE_PROTOCOL_VERSION);
  put32(head, static_cast<uint32_t>(pieces.size()));
  put32(head, first);
  uint64_t offset = sizeof(MACHINE_BATCH_HEADER) + pieces.size() * sizeof(MACHINE_BATCH_ITEM);
  for (const BatchPiece &piece : pieces) {
    uint64_t size = piece.input.size() + piece.store_entry.size();
    if (offset + size > UINT32_MAX) throw RunError("a batch of more than 4 GiB of input");
    put32(head, static_cast<uint32_t>(offset));
    put32(head, static_cast<uint32_t>(size));
    offset += size;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto write = [&out](const uint8_t *bytes, size_t size) {
    out.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(size));
  };
  write(head.data(), head.size());
  for (const BatchPiece &piece : pieces) {
    MACHINE_INPUT_HEADER header;
    std::memcpy(&header, piece.input.data(), sizeof header);
    header.EntryCount++;  // the store's entry
    write(reinterpret_cast<const uint8_t *>(&header), sizeof header);
    write(piece.input.data() + sizeof header, piece.input.size() - sizeof header);
    write(piece.store_entry.data(), piece.store_entry.size());
  }
  if (!out) throw RunError("cannot write " + path);
}

// Follows the console as QEMU writes it: which input runs, and since when.
class ConsoleWatch {
 public:
  explicit ConsoleWatch(const std::string &path) : path_(path) {}
  ~ConsoleWatch() {
    if (fd_ >= 0) close(fd_);
  }
  ConsoleWatch(const ConsoleWatch &) = delete;
  ConsoleWatch &operator=(const ConsoleWatch &) = delete;

  // Reads what is new; a record cut short is read again with the rest.
  void poll() {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    uint8_t chunk[4096];
    ssize_t got;
    while ((got = pread(fd_, chunk, sizeof chunk, static_cast<off_t>(read_))) > 0) {
      bytes_.insert(bytes_.end(), chunk, chunk + got);
      read_ += static_cast<size_t>(got);
    }
    while (scanned_ + sizeof(MACHINE_EVENT_HEADER) <= bytes_.size()) {
      MACHINE_EVENT_HEADER header;
      std::memcpy(&header, bytes_.data() + scanned_, sizeof header);
      size_t end = scanned_ + sizeof header + header.Length;
      if (end > bytes_.size()) break;
      if (header.Type == MACHINE_EVENT_BATCH_INPUT && header.Length == sizeof(MACHINE_BATCH_INPUT_EVENT)) {
        std::memcpy(&running_, bytes_.data() + scanned_ + sizeof header, sizeof running_);
        since_ = Clock::now();
        started_[running_] = *since_;
      }
      scanned_ = end;
    }
  }
  std::optional<uint32_t> running() const { return since_ ? std::optional(running_) : std::nullopt; }
  Clock::time_point since() const { return *since_; }
  const std::map<uint32_t, Clock::time_point> &started() const { return started_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> bytes_;
  size_t read_ = 0;
  size_t scanned_ = 0;
  uint32_t running_ = 0;
  std::optional<Clock::time_point> since_;
  std::map<uint32_t, Clock::time_point> started_;
};

struct ProcessEnd {
  bool hung = false;       // the watchdog ended it, in the input running
  int qemu_status = -1;    // its exit status, or -1 when a signal ended it
};

// Waits for QEMU, ending it when the input running has run past the timeout.
ProcessEnd watch(pid_t pid, ConsoleWatch &console, std::chrono::milliseconds timeout) {
  auto started = Clock::now();
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    if (done < 0 && errno != EINTR) throw RunError("cannot wait for QEMU: " + std::string(std::strerror(errno)));
    console.poll();
    auto since = console.running() ? console.since() : started;
    if (Clock::now() - since >= timeout) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {true, -1};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One input's part of the console, until its end mark or what ended the process.
struct Segment {
  uint32_t index = 0;
  std::vector<Event> events;
  std::optional<uint32_t> code;  // the end mark's
  bool reset = false;            // a later input began without its end mark
};

std::vector<Segment> segments_of(const std::vector<Event> &records) {
  std::vector<Segment> segments;
  std::vector<Event> before;  // the boot's events before its input's mark (its Started)
  bool open = false;
  for (const Event &record : records) {
    if (const auto *begin = std::get_if<BatchStart>(&record)) {
      if (open) {
        // A reset the input did not ask for: the boot's own Started belongs to the next one.
        Segment &last = segments.back();
        last.reset = true;
        while (!last.events.empty() && std::holds_alternative<Started>(last.events.back())) {
          before.insert(before.begin(), last.events.back());
          last.events.pop_back();
        }
      }
      segments.push_back({begin->index, std::move(before), std::nullopt, false});
      before.clear();
      open = true;
      continue;
    }
    if (const auto *end = std::get_if<BatchEnd>(&record); end && open) {
      segments.back().code = end->code;
      open = false;
      continue;
    }
    if (open) {
      segments.back().events.push_back(record);
    } else {
      before.push_back(record);
    }
  }
  return segments;
}

MachineRun run_of(Segment &segment, bool last, const ProcessEnd &end, const std::optional<std::string> &problem) {
  MachineRun run;
  run.events = std::move(segment.events);
  DecodedEvents decoded{run.events, last ? problem : std::nullopt};
  if (segment.code) {
    run.qemu_status = MachineQemuStatus(*segment.code);
    run.outcome = run_outcome(true, run.qemu_status, decoded);
  } else if (segment.reset) {
    run.qemu_status = 0;
    run.outcome = run_outcome(true, 0, decoded);
  } else {
    run.qemu_status = end.qemu_status;
    run.outcome = run_outcome(!end.hung, end.qemu_status, decoded);
  }
  if (run.outcome == Outcome::garbled && problem) run.detail = *problem;
  return run;
}

// One QEMU process from input `first` on: the runs of the inputs it reached; the first of those
// left is where the next process starts.
std::vector<std::pair<uint32_t, MachineRun>> one_process(const RunOptions &options, const ScratchDirectory &scratch,
                                                        const std::vector<BatchPiece> &inputs, uint32_t first) {
  const std::string batch = scratch.file("batch.bin");
  const std::string console = scratch.file("console.bin");
  const std::string errors = scratch.file("qemu.err");
  write_batch_file(batch, inputs, first);
  std::filesystem::remove(console);
  RunOptions batched = options;
  batched.batch = true;
  batched.reboot = true;  // the warm reset from one input to the next
  std::vector<std::string> arguments = qemu_arguments(batched, batch, console);
  auto started = Clock::now();
  pid_t pid = start_qemu(arguments, errors);
  ConsoleWatch watcher(console);
  ProcessEnd end = watch(pid, watcher, options.timeout);
  DecodedEvents decoded = decode_events(read_file(console));
  std::vector<Segment> segments = segments_of(decoded.events);
  std::vector<std::pair<uint32_t, MachineRun>> runs;
  auto ended = Clock::now();
  for (size_t at = 0; at < segments.size(); ++at) {
    Segment &segment = segments[at];
    MachineRun run = run_of(segment, at + 1 == segments.size(), end, decoded.problem);
    auto from = watcher.started().count(segment.index) ? watcher.started().at(segment.index) : started;
    auto to = at + 1 < segments.size() && watcher.started().count(segments[at + 1].index)
                  ? watcher.started().at(segments[at + 1].index)
                  : ended;
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
    if (run.outcome == Outcome::qemu_failed) run.detail = first_line(read_file(errors));
    runs.emplace_back(segment.index, std::move(run));
  }
  if (runs.empty()) {
    // QEMU ended before any input's first boot: that is the first input's run.
    MachineRun run;
    run.events = std::move(decoded.events);
    run.qemu_status = end.qemu_status;
    run.outcome = run_outcome(!end.hung, end.qemu_status, DecodedEvents{run.events, decoded.problem});
    run.detail = decoded.problem ? *decoded.problem : first_line(read_file(errors));
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
    runs = {{first, std::move(run)}};
  }
  return runs;
}

}  // namespace

std::vector<MachineRun> run_batch(const RunOptions &options, std::span<const uint8_t> code,
                                  const std::vector<BatchInput> &inputs, size_t per_process) {
  std::vector<MachineRun> runs(inputs.size());
  if (inputs.empty()) return runs;
  size_t store_size = inputs.front().store.size();
  for (const BatchInput &input : inputs) {
    if (input.store.size() != store_size || store_size % kPageSize != 0 || store_size == 0) {
      throw RunError("the inputs of a batch need stores of one size, whole pages");
    }
  }
  if (code.size() % kPageSize != 0 || code.size() + store_size > (8u << 20)) {
    throw RunError("a code unit of " + std::to_string(code.size()) + " bytes cannot be a batch's pflash unit 0");
  }
  auto store_base = static_cast<uint32_t>((1ull << 32) - code.size() - store_size);
  ScratchDirectory scratch{"capsule-batch"};
  RunOptions units = options;
  units.bios = scratch.file("code.fd");
  units.store = scratch.file("store.fd");
  write_file(units.bios, code);
  write_file(units.store, inputs.front().store);
  for (size_t from = 0; from < inputs.size(); from += per_process) {
    size_t count = std::min(per_process, inputs.size() - from);
    std::vector<BatchPiece> part;
    for (size_t index = from; index < from + count; ++index) part.push_back(piece_of(inputs[index], store_base));
    uint32_t next = 0;
    while (next < count) {
      auto reached = one_process(units, scratch, part, next);
      for (auto &[index, run] : reached) {
        if (index < count) runs[from + index] = std::move(run);
      }
      // A process ends after the last input, or in the one that hung or failed: start after it.
      next = reached.back().first + 1;
    }
  }
  return runs;
}

std::vector<BatchScenarioRun> run_scenarios(const std::vector<BatchScenario> &scenarios, const std::vector<uint8_t> &te,
                                            const std::vector<uint8_t> &boot_block, const RunOptions &options) {
  std::vector<BatchScenarioRun> out(scenarios.size());
  // The scenarios a batch can take, by their code unit.
  std::map<std::vector<uint8_t>, std::vector<size_t>> by_code;
  std::vector<BatchInput> inputs(scenarios.size());
  for (size_t index = 0; index < scenarios.size(); ++index) {
    const BatchScenario &item = scenarios[index];
    ScenarioRun &run = out[index].run;
    try {
      run.flash = scenario_flash(*item.scenario, te, boot_block, item.store);
      MachineInput input = scenario_input(*item.scenario, static_cast<uint32_t>(run.flash.base), item.reset);
      if (auto problem = check_input(input)) throw std::invalid_argument(*problem);
      run.units = split_flash(run.flash.image, run.flash.peim_volume_offset);
      inputs[index] = {encode_input(input), run.units.store};
      by_code[run.units.code].push_back(index);
    } catch (const std::invalid_argument &error) {
      out[index].cannot_run = error.what();
    }
  }
  for (const auto &[code, members] : by_code) {
    std::vector<BatchInput> part;
    for (size_t index : members) part.push_back(std::move(inputs[index]));
    std::vector<MachineRun> runs = run_batch(options, code, part);
    for (size_t at = 0; at < members.size(); ++at) {
      ScenarioRun &run = out[members[at]].run;
      run.machine = std::move(runs[at]);
      run.run = foundation_run(run.machine.events);
    }
  }
  return out;
}

}  // namespace capsule_machine
