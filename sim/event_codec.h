// The host's side of the one event stream (foundation/event_stream.h): the writer the host
// platform events a run with, and the one strict decoder that turns any Foundation's stream
// into the typed events the tools read, whether it came from this process, a confined child
// or the emulated PC's debug console. A damaged or cut stream is refused with the offset of
// the event that does not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "foundation/event_stream.h"
#include "sim/dispatch_trace.h"
#include "sim/run_trace.h"

namespace capsule_sim {

// "at offset 0x34: a call value of unknown kind 12"
struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The emulated PC's platform: the PEIM it dispatched and where it called it.
struct Dispatched {
  uint32_t entry_point = 0;
  uint32_t pei_services = 0;    // what the entry received
  uint32_t services_table = 0;  // what lies there
  bool depex_satisfied = false;
};

// Across a warm reset, the second boot's choice of boot mode.
struct BootModeChosen {
  bool marker_found = false;
  bool variable_found = false;
  uint32_t boot_mode = 0;
  uint32_t pages_kept = 0;  // mapped again as RAM kept them
};

// Everything a stream says.
struct StreamRun {
  RunTrace record;
  RunResult result;
  bool returned = false;       // the entry returned
  bool state_written = false;  // what the run left was written
  bool ended = false;          // the end event came
  unsigned warm_resets = 0;    // first boots that left the warm-reset marker and reset
  std::optional<BootModeChosen> boot_mode_chosen;
  std::optional<Dispatched> dispatched;
};

// Takes events one at a time, each checked whole against what came before it.
class StreamDecoder {
 public:
  static bool is_foundation_event(uint16_t type) {
    return type >= FOUNDATION_EVENT_FIRST && type <= FOUNDATION_EVENT_LAST;
  }
  // `offset` is where the event's header lies in its stream, for the error.
  void take(uint16_t type, std::span<const uint8_t> body, size_t offset);
  const StreamRun &run() const { return run_; }
  StreamRun &run() { return run_; }

 private:
  void take_call(std::span<const uint8_t> body, bool end);
  void take_ppi_call(std::span<const uint8_t> body);
  // Any event but a call's: its body the one size its type has, checked against the run so far.
  void take_fixed_size_event(uint16_t type, std::span<const uint8_t> body);

  StreamRun run_;
  std::vector<CallValue> values_;  // a call event's values, read whole before they count
};

// Open: the events so far of a run that may go on (the platform's own view). Whole: a run's
// stream as another process sends it, which must end with the end event and nothing after.
enum class StreamEnd { Open, Whole };

// Throws StreamError.
StreamRun decode_event_stream(std::span<const uint8_t> bytes, StreamEnd end);

// Walks the events of a stream, each with where it lies; throws StreamError for an event cut short.
void for_each_event(std::span<const uint8_t> bytes,
                     const std::function<void(uint16_t type, std::span<const uint8_t> body, size_t offset)> &take);

// Writes events as a Foundation does. Its buffer is handed on from writer to writer in a
// thread, so that a boot after the first writes its stream without allocating.
class StreamWriter {
 public:
  StreamWriter();
  ~StreamWriter();
  StreamWriter(const StreamWriter &) = delete;
  StreamWriter &operator=(const StreamWriter &) = delete;
  void record(uint16_t type, const void *body, size_t length);
  template <typename Body>
  void record(uint16_t type, const Body &body) {
    record(type, &body, sizeof body);
  }
  // A call's first event; returns its index, which its end names.
  uint32_t begin_call(Service service, const std::vector<CallValue> &arguments);
  void end_call(uint32_t index, Service service, const std::vector<CallValue> &outputs,
                std::optional<EFI_STATUS> status, bool unsupported);
  // A call of a PPI's function, in its one event; it takes the next index.
  void ppi_call(const ServiceCall &call);
  // What the run left and how it ended, then the end event.
  void finish(const RunTrace &left, const RunResult &result);

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  void clear();

 private:
  void call(uint16_t type, uint32_t index, Service service, uint8_t flags, EFI_STATUS status,
            const std::vector<CallValue> &values);

  std::vector<uint8_t> bytes_;
  uint32_t calls_ = 0;
};

// A run's typed events as the stream a Foundation writes of it, whole.
std::vector<uint8_t> encode_event_stream(const RunResult &result, const RunTrace &record);

}  // namespace capsule_sim
