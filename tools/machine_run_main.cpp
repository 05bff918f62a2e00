// machine-run: boots the emulated-PC test firmware (a test harness, not product) once under
// QEMU with the pages and probes given, and prints what the firmware reported.
#include <iostream>

#include "tools/command_line.h"
#include "qemu/machine_input.h"
#include "qemu/machine_runner.h"
#include "scenario/numbers.h"

namespace {

// Turns the command line into one MachineInput, hands its encoding to the runner and maps the
// outcome to an exit status. The parse helpers throw BadInput with a message naming the option,
// and main catches it beside RunError, so both print in one form and give the same status. The
// flash base, places and probes are filled in before the page and probe checks see the input, and
// encoding comes after those checks. This status covers whatever is neither finished nor refused,
// so a timeout, a reset or garbled records give it as well as a fault.
constexpr int kExitFaulted = 1;
using capsule_tool::kExitUsage;

// Not derived from std::exception, so a handler for that type would let it through; main catches
// it by name.
struct BadInput {
  std::string message;
};

// The limit handed to parse_number is the largest uint32_t, so the narrowing cast below loses
// nothing.
uint32_t parse_u32(const std::string &option, const std::string &text) {
  std::string problem;
  auto value = capsule_tool::parse_number(text, 0xFFFFFFFF, problem);
  if (!value) throw BadInput{option + ": " + problem};
  return static_cast<uint32_t>(*value);
}

// Each pair of digits makes one byte, high half first: "3F" gives 3 << 4 | 15, which is 0x3F.
std::vector<uint8_t> parse_hex(const std::string &option, const std::string &text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Empty text is refused here as well, so a place that parses holds at least one byte.
  if (text.empty() || text.size() % 2 != 0) throw BadInput{option + ": the bytes are an even number of hex digits"};
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    // The -1 of a non-digit has to be caught before the shift and cast, which would turn it into
    // an ordinary byte.
    if (high < 0 || low < 0) throw BadInput{option + ": " + capsule_tool::in_quotes(text) + " is not hex bytes"};
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

// "ADDRESS:HEX"
void parse_place(capsule_machine::MachineInput &input, const std::string &text) {
  const std::string option = "--place " + capsule_tool::shown(text);
  // Splits at the first colon; a further colon stays in the hex part and is refused there.
  size_t colon = text.find(':');
  if (colon == std::string::npos) throw BadInput{option + ": expected ADDRESS:HEXBYTES"};
  uint32_t address = parse_u32(option, text.substr(0, colon));
  if (!input.place(address, parse_hex(option, text.substr(colon + 1)))) {
    throw BadInput{option + ": the bytes would run past 4 GiB"};
  }
}

// "read:ADDRESS:LENGTH", "write:ADDRESS:BYTE", "push:ESP", "hang" or "ud2"
capsule_machine::Probe parse_probe(const std::string &text) {
  using capsule_machine::ProbeKind;
  const std::string option = "--probe " + capsule_tool::shown(text);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    // On the last part colon is npos, and substr clamps the huge count to the end of the text.
    // There is thus at least one part, and "hang:" yields two, "hang" and an empty one, which
    // matches no form below.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string &kind = parts[0];
  if (kind == "read" && parts.size() == 3) {
    return {ProbeKind::read, parse_u32(option, parts[1]), parse_u32(option, parts[2])};
  }
  if (kind == "write" && parts.size() == 3) {
    uint32_t value = parse_u32(option, parts[2]);
    // 255 passes and 256 is refused, since the probe stores the value in a wider field that would
    // not cut it down.
    if (value > 0xFF) throw BadInput{option + ": the value written is one byte"};
    return {ProbeKind::write, parse_u32(option, parts[1]), value};
  }
  if (kind == "push" && parts.size() == 2) return {ProbeKind::push, parse_u32(option, parts[1]), 0};
  if (kind == "hang" && parts.size() == 1) return {ProbeKind::hang, 0, 0};
  if (kind == "ud2" && parts.size() == 1) return {ProbeKind::ud2, 0, 0};
  throw BadInput{option + ": expected read:ADDRESS:LENGTH, write:ADDRESS:BYTE, push:ESP, hang or ud2"};
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Boots the emulated-PC test firmware (a test harness) once under qemu-system-i386 with the pages\n"
      "and probes given, and prints what it reported. Exit status: 0 finished, 1 faulted or\n"
      "did not end as it should, 2 bad input (refused here or by the firmware).",
      "machine-run"};
  capsule_machine::RunOptions options;
  options.bios = CAPSULE_MACHINE_BIOS;
  options.qemu = CAPSULE_MACHINE_QEMU;
  uint32_t timeout_ms = 10000;
  std::vector<std::string> places, probes;
  app.add_option("--bios", options.bios, "the -bios image (default: the build's test image)");
  app.add_option("--qemu", options.qemu, "qemu-system-i386 to run");
  app.add_option("--timeout-ms", timeout_ms, "the watchdog: a run still going after this is ended (default 10000)")
      ->check(CLI::Range(1u, 600000u));
  app.add_option("--memory-mib", options.memory_mib, "RAM of the emulated PC, at least 512 (default 512)")
      ->check(CLI::Range(512u, 3072u));
  app.add_option("--place", places, "ADDRESS:HEXBYTES, bytes placed in RAM frames of their own before paging");
  app.add_option("--probe", probes, "read:ADDRESS:LENGTH, write:ADDRESS:BYTE, push:ESP, hang or ud2; run in order");
  if (auto status = capsule_tool::parse_command_line(app, argc, argv)) return *status;
  options.timeout = std::chrono::milliseconds(timeout_ms);

  capsule_machine::MachineInput input;
  try {
    input.flash_base = capsule_machine::flash_base_of(options.bios);
    for (const std::string &place : places) parse_place(input, place);
    for (const std::string &probe : probes) input.probes.push_back(parse_probe(probe));
    if (auto problem = capsule_machine::check_pages(input)) throw BadInput{"--place: " + *problem};
    if (auto problem = capsule_machine::check_probes(input)) throw BadInput{"--probe: " + *problem};
  } catch (const BadInput &bad) {
    capsule_tool::print_bad_input(app.get_name(), bad.message);
    return kExitUsage;
  } catch (const capsule_machine::RunError &error) {
    capsule_tool::print_bad_input(app.get_name(), std::string("--bios ") + error.what());
    return kExitUsage;
  }

  capsule_machine::MachineRun run;
  try {
    run = capsule_machine::run_machine(options, capsule_machine::encode_input(input));
  } catch (const capsule_machine::RunError &error) {
    capsule_tool::print_bad_input(app.get_name(), error.what());
    return kExitUsage;
  }
  for (const capsule_machine::Event &record : run.events) std::cout << capsule_machine::describe(record) << "\n";
  std::cout << "result: " << capsule_machine::outcome_text(run, options) << "\n";
  if (run.outcome == capsule_machine::Outcome::finished) return 0;
  if (run.outcome == capsule_machine::Outcome::refused) return kExitUsage;
  return kExitFaulted;
}
