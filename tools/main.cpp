// capsule-handoff-sim: runs the capsule hand-off module once on the host platform, from a
// scenario file, a capsule file or the embedded default, built in or dispatched from a
// flash image, and reports what it did; or lists what a flash file holds.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "capsule_handoff/capsule_handoff.h"
#include "records/boot_mode.h"
#include "records/capsule_handoff_file.h"
#include "records/capsule_update_variable.h"
#include "records/ffs.h"
#include "sim/dispatcher.h"
#include "sim/names.h"
#include "sim/pe_image.h"
#include "sim/platform.h"
#include "tools/capsule_file.h"
#include "tools/capsule_notes.h"
#include "tools/command_line.h"
#include "tools/flash_report.h"
#include "tools/image_run.h"
#include "tools/input_file.h"
#include "machine/memory_layout.h"
#include "flash/variable_store_writer.h"
#include "tools/machine_os_half.h"
#include "tools/machine_scenario.h"
#include "tools/numbers.h"
#include "tools/report.h"
#include "tools/run_model.h"
#include "tools/scenario_json.h"
#include "tools/scenario_platform.h"
#include "records/variable_shim_file.h"
#include "variable_shim/variable_shim.h"

namespace {

constexpr int kExitError = 1;
using capsule_tool::kExitUsage;

struct Options {
  std::string scenario_file;
  std::string capsule_file;
  std::string blocks = "1";
  bool chained = false;
  std::string boot_mode = "0x12";
  std::string handoff = "EFI_SUCCESS";
  bool via_hob = false;
  std::string image_file;
  std::string flash_file;
  std::string flash_base;
  bool shadow = false;
  std::string inspect_file;
  std::string time_limit = "5";
  bool time_limit_given = false;
  bool qemu = false;
  bool across_reset = false;
  bool with_shim = false;
  bool as_os = false;
  bool scattered = false;
  std::string cut_after;
  std::string cut_by = "power";
  bool json = false;
  bool emit_scenario = false;
};

struct BadInput {
  std::string message;
};

std::vector<uint8_t> read_file(const std::string &path) {
  try {
    return capsule_tool::read_input_file(path);
  } catch (const capsule_tool::InputFileError &error) {
    throw BadInput{error.what()};
  }
}

uint32_t parse_blocks(const std::string &text) {
  std::string problem;
  auto blocks = capsule_tool::parse_number(text, 0xFFFFFFFF, problem);
  if (!blocks) throw BadInput{"--blocks: " + problem};
  return static_cast<uint32_t>(*blocks);
}

uint32_t parse_boot_mode(const std::string &text) {
  if (auto mode = capsule_sim::boot_mode_from_name(text)) return *mode;
  std::string problem;
  if (auto mode = capsule_tool::parse_number(text, 0xFFFFFFFF, problem)) return static_cast<uint32_t>(*mode);
  throw BadInput{"--boot-mode: " + problem + "; a boot mode is a number such as 0x12, or a name"};
}

constexpr uint64_t kMostSeconds = 3600;

unsigned parse_time_limit(const std::string &text) {
  std::string problem;
  auto seconds = capsule_tool::parse_number(text, 0xFFFFFFFF, problem);
  if (!seconds) throw BadInput{"--time-limit: " + problem};
  if (*seconds == 0 || *seconds > kMostSeconds)
    throw BadInput{"--time-limit: a time limit is 1 to " + std::to_string(kMostSeconds) + " seconds, got " + text};
  return static_cast<unsigned>(*seconds);
}

std::optional<EFI_STATUS> parse_handoff(const std::string &text) {
  if (text == "absent") return std::nullopt;
  if (auto status = capsule_tool::parse_status_text(text)) return status;
  throw BadInput{"--handoff: " + capsule_tool::in_quotes(text) +
                 " is not a status name, a number (decimal, or hex after 0x) or \"absent\""};
}

// What was read, and what it says about itself before it is run.
struct Loaded {
  capsule_tool::Scenario scenario;
  std::string source;
  std::vector<capsule_tool::CapsuleNote> notes;
};

// The options are read before the file, so that a mistyped option is told at once.
capsule_tool::Scenario load_capsule(const Options &options, std::vector<capsule_tool::CapsuleNote> &notes) {
  capsule_tool::CapsuleLayout layout;
  layout.blocks = parse_blocks(options.blocks);
  layout.chained = options.chained;
  layout.via_hob = options.via_hob;
  layout.boot_mode = parse_boot_mode(options.boot_mode);
  layout.handoff = parse_handoff(options.handoff);
  std::vector<uint8_t> bytes = read_file(options.capsule_file);
  try {
    capsule_tool::Scenario scenario = capsule_tool::capsule_file_scenario(bytes, layout);
    if (auto facts = capsule_tool::capsule_file_facts(bytes))
      notes = capsule_tool::capsule_notes(*facts, layout.via_hob);
    return scenario;
  } catch (const std::invalid_argument &error) {
    throw BadInput{options.capsule_file + ": " + error.what()};
  }
}

Loaded load(const Options &options) {
  Loaded loaded;
  if (!options.capsule_file.empty()) {
    loaded.source = "capsule file " + options.capsule_file;
    loaded.scenario = load_capsule(options, loaded.notes);
    return loaded;
  }
  std::string text = capsule_tool::default_scenario_text();
  std::string name = "the built-in default";
  if (!options.scenario_file.empty()) {
    name = options.scenario_file;
    std::vector<uint8_t> bytes = read_file(options.scenario_file);
    text.assign(bytes.begin(), bytes.end());
  }
  loaded.source = options.scenario_file.empty() ? "the default scenario" : "scenario " + options.scenario_file;
  try {
    loaded.scenario = capsule_tool::parse_scenario(text);
  } catch (const capsule_tool::ScenarioError &error) {
    throw BadInput{name + ": " + error.where + ": " + error.what()};
  }
  return loaded;
}

std::string notes_text(const std::vector<capsule_tool::CapsuleNote> &notes) {
  if (notes.empty()) return "";
  std::string text = "Notes on the capsule file:\n";
  for (const capsule_tool::CapsuleNote &note : notes) {
    text += std::string("  ") + (note.changes_answer ? "changes the answer: " : "no change to the answer: ") +
            note.text + "\n";
  }
  return text + "\n";
}

nlohmann::ordered_json notes_json(const std::vector<capsule_tool::CapsuleNote> &notes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const capsule_tool::CapsuleNote &note : notes) {
    list.push_back({{"text", note.text}, {"changes_answer", note.changes_answer}});
  }
  return list;
}

// Where the flash lies: as given, or so that it ends at 4 GiB (a whole chip's image: so that
// its BIOS region does).
uint64_t flash_base(const Options &options, uint64_t size) {
  if (options.flash_base.empty()) return capsule_sim::flash_base_ending_at_4gib(size);
  std::string problem;
  auto base = capsule_tool::parse_number(options.flash_base, 0xFFFFFFFF, problem);
  if (!base) throw BadInput{"--flash-base: " + problem};
  return *base;
}

bool holds_module(const capsule_sim::FlashContents &contents) {
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) {
    for (const capsule_sim::FileInfo &file : volume.files) {
      if (file.live && file.type == EFI_FV_FILETYPE_PEIM &&
          capsule_sim::guids_equal(file.name, gCapsuleHandoffPeiFileGuid))
        return true;
    }
  }
  return false;
}

// The flash image read and checked whole, before the platform is set up.
std::optional<capsule_sim::Dispatcher> load_flash(const Options &options) {
  if (options.flash_file.empty()) return std::nullopt;
  if (options.shadow && !capsule_sim::kRunsIa32) {
    throw BadInput{
        "--shadow: a TE image is relocated and run only in the 32-bit build (build/ia32/capsule-handoff-sim)"};
  }
  std::vector<uint8_t> bytes = read_file(options.flash_file);
  uint64_t mapped = bytes.size();
  try {
    if (options.flash_base.empty()) mapped = capsule_sim::flash_mapped_size(capsule_sim::read_flash_contents(bytes));
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.flash_file + ": " + error.what()};
  }
  uint64_t base = flash_base(options, mapped);
  capsule_sim::PeimExecution execution = !capsule_sim::kRunsIa32 ? capsule_sim::PeimExecution::Registered
                                         : options.shadow        ? capsule_sim::PeimExecution::Relocated
                                                                 : capsule_sim::PeimExecution::InPlace;
  std::optional<capsule_sim::Dispatcher> dispatcher;
  try {
    dispatcher.emplace(std::move(bytes), base, execution);
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.flash_file + ": " + error.what()};
  } catch (const std::invalid_argument &error) {
    throw BadInput{(options.flash_base.empty() ? options.flash_file + ": ending at 4 GiB: " : "--flash-base: ") +
                   error.what()};
  }
  if (!holds_module(dispatcher->contents())) {
    throw BadInput{options.flash_file + ": holds no PEIM file named " +
                   capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + ", the module's file"};
  }
  // A 64-bit process cannot run the IA32 image: the module's file runs the module built in.
  dispatcher->register_entry(gCapsuleHandoffPeiFileGuid, CapsuleHandoffPeimEntry);
  dispatcher->register_entry(gVariableShimPeiFileGuid, VariableShimPeimEntry);  // the same for the shim's
  return dispatcher;
}

// The store that serves the variables the scenario does not give: the scenario's own file,
// or else the flash image's, when it holds one.
std::filesystem::path variable_store_path(const Options &options, const capsule_tool::Scenario &scenario) {
  std::filesystem::path path = *scenario.variable_store;
  if (path.is_relative() && !options.scenario_file.empty()) {
    path = std::filesystem::path(options.scenario_file).parent_path() / path;
  }
  return path;
}

void set_variable_store(const Options &options, const capsule_tool::Scenario &scenario,
                        const std::optional<capsule_sim::Dispatcher> &dispatcher, capsule_sim::Platform &platform) {
  if (scenario.variable_store) {
    std::filesystem::path path = variable_store_path(options, scenario);
    std::vector<uint8_t> store;
    try {
      store = read_file(path.string());
    } catch (const BadInput &missing) {
      // Named from the scenario that names it, so that the user finds the key to mend.
      std::string scenario_name = options.scenario_file.empty() ? "the scenario" : options.scenario_file;
      throw BadInput{scenario_name + ": variable_store: " + missing.message};
    }
    try {
      platform.set_variable_store(store);
    } catch (const capsule_sim::FlashInputError &error) {
      throw BadInput{path.string() + ": " + error.what()};
    }
    return;
  }
  if (!dispatcher) return;
  for (const capsule_sim::VolumeInfo &volume : dispatcher->contents().volumes) {
    if (volume.store) {
      platform.set_variable_store(dispatcher->bytes());
      return;
    }
  }
}

int inspect(const Options &options) {
  std::vector<uint8_t> bytes = read_file(options.inspect_file);
  // Files are read up to 256 MiB, so an image always fits below 4 GiB.
  capsule_sim::FlashContents contents;
  try {
    contents = capsule_sim::read_flash_contents(bytes);
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.inspect_file + ": " + error.what()};
  }
  uint64_t base = flash_base(options, capsule_sim::flash_mapped_size(contents));
  // A base given places the file as --flash would, and is refused where --flash refuses it.
  if (!options.flash_base.empty()) {
    if (contents.kind != capsule_sim::FlashKind::Image) {
      throw BadInput{options.inspect_file + ": " +
                     capsule_sim::FlashInputError(0, "not a flash image of firmware volumes, which is all a "
                                                     "--flash-base places")
                         .what()};
    }
    try {
      capsule_sim::check_flash_base(base, capsule_sim::flash_mapped_size(contents));
    } catch (const std::invalid_argument &error) {
      throw BadInput{std::string("--flash-base: ") + error.what()};
    }
  }
  std::cout << capsule_tool::inspect_text(contents, base);
  return 0;
}

// A 32-bit process finds its stack placed at random in the top 8 MiB of its address space,
// where flash lies. When it took a page the flash needs, the simulator starts again, as the
// same command, a few times at most; nothing has been printed yet.
void start_afresh(char **argv) {
  constexpr int kMostStarts = 8;
  const char *starts = std::getenv("CAPSULE_SIM_STARTS");
  int count = starts == nullptr ? 1 : std::atoi(starts);
  if (count >= kMostStarts) return;
  setenv("CAPSULE_SIM_STARTS", std::to_string(count + 1).c_str(), 1);
  execv("/proc/self/exe", argv);
}

#if defined(CAPSULE_SIM_QEMU)
// What the run on the emulated PC says about the flash it booted, as a dispatch from that
// flash on the host reads it, when the Foundation found the module's dependency expression
// false and did not call its entry: its volumes and files, and its verdict on the module.
capsule_sim::DispatchRecord machine_dispatch(const capsule_machine::ScenarioRun &run, const std::string &source,
                                             capsule_sim::Platform &platform) {
  capsule_sim::DispatchRecord dispatch;
  try {
    capsule_sim::Dispatcher dispatcher(run.flash.image, run.flash.base, capsule_sim::PeimExecution::Registered);
    // No entry is registered, so nothing runs on the host whatever it makes of the expression.
    dispatch = dispatcher.dispatch(platform);
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{source + ": the flash image built for the emulated PC: " + error.what()};
  } catch (const std::exception &error) {
    throw BadInput{source + ": cannot be set up: " + error.what()};
  }
  // How the emulated PC runs a PEIM, and its Foundation's verdict, which the report gives.
  dispatch.execution = capsule_sim::PeimExecution::InPlace;
  for (capsule_sim::PeimDispatch &peim : dispatch.peims) {
    if (!capsule_sim::guids_equal(peim.name, gCapsuleHandoffPeiFileGuid)) continue;
    peim.satisfied = false;
    peim.outcome = capsule_sim::PeimOutcome::NeverSatisfied;
  }
  return dispatch;
}

// The run on the emulated PC: the Foundation's records as the report's, or how the run ended
// without them. Returns the exit status when there is no report to print.
std::optional<int> report_machine_run(const Loaded &loaded, unsigned time_limit, capsule_sim::Platform &platform,
                                      capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                      capsule_sim::DispatchRecord &dispatch, const capsule_machine::RunOptions &options);

std::vector<uint8_t> module_te() {
  try {
    return flash::pe32_to_te(read_file(CAPSULE_SIM_MODULE_IMAGE));
  } catch (const flash::write_error &error) {
    throw BadInput{std::string(CAPSULE_SIM_MODULE_IMAGE) + ": " + error.what()};
  }
}

std::vector<uint8_t> shim_te_image() {
  try {
    return flash::pe32_to_te(read_file(CAPSULE_SIM_SHIM_IMAGE));
  } catch (const flash::write_error &error) {
    throw BadInput{std::string(CAPSULE_SIM_SHIM_IMAGE) + ": " + error.what()};
  }
}

capsule_machine::RunOptions machine_options(unsigned time_limit) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_SIM_QEMU;
  options.timeout = std::chrono::seconds(time_limit);
  return options;
}

std::optional<int> run_on_machine(const Loaded &loaded, unsigned time_limit, bool across_reset, bool with_shim,
                                  std::span<const uint8_t> store, capsule_sim::Platform &platform,
                                  capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                  capsule_sim::DispatchRecord &dispatch) {
  std::vector<uint8_t> te = module_te();
  std::vector<uint8_t> boot_block = read_file(CAPSULE_SIM_BOOT_BLOCK);
  std::vector<uint8_t> shim_te = with_shim ? shim_te_image() : std::vector<uint8_t>{};
  capsule_machine::RunOptions options = machine_options(time_limit);
  try {
    run = capsule_machine::run_scenario(loaded.scenario, te, boot_block, options, {across_reset, across_reset}, store,
                                        shim_te);
  } catch (const std::invalid_argument &error) {
    throw BadInput{loaded.source + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  return report_machine_run(loaded, time_limit, platform, report, run, dispatch, options);
}

// The whole loop: the first boot plays the operating system and writes the update variable
// into the store's unit; the module runs on the boot after it. The first boot is the
// harness's: anything but a variable written is exit 2.
std::optional<int> run_as_os_on_machine(const Loaded &loaded, const capsule_tool::Scenario &first_boot,
                                        const std::vector<uint8_t> &capsule, const capsule_machine::AsOsOptions &as_os,
                                        unsigned time_limit,
                                        capsule_sim::Platform &platform, capsule_tool::RunReport &report,
                                        capsule_machine::AsOsRun &loop, capsule_machine::ScenarioRun &run,
                                        capsule_sim::DispatchRecord &dispatch) {
  capsule_machine::RunOptions options = machine_options(time_limit);
  try {
    loop = capsule_machine::run_as_os(first_boot, {}, capsule,
                                      {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                           EFI_VARIABLE_RUNTIME_ACCESS},
                                      module_te(), read_file(CAPSULE_SIM_BOOT_BLOCK), options, as_os);
  } catch (const std::invalid_argument &error) {
    throw BadInput{loaded.source + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  bool written = loop.write && loop.write->status == VariableWritten;
  if (!loop.staged || (!written && !loop.cut)) {
    std::string what = loop.write ? VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(loop.write->status))
                                  : capsule_machine::outcome_text(loop.first, options);
    if (!loop.first.records.empty()) what += " (last record: " + capsule_machine::describe(loop.first.records.back()) + ")";
    throw BadInput{"--as-os: the first boot did not write the update variable: " + what};
  }
  run.flash = loop.flash;
  run.units = loop.units;
  run.machine = loop.second();
  run.run = loop.run;
  return report_machine_run(loaded, time_limit, platform, report, run, dispatch, options);
}

std::string ascii(const std::u16string &name) {
  std::string text;
  for (char16_t unit : name) text += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  return text;
}

// What the first boot staged and wrote, and the store's records after the write.
std::string first_boot_text(const capsule_machine::AsOsRun &loop) {
  const capsule_machine::Staged &staged = *loop.staged;
  std::string text = "First boot (the operating system's half):\n  staged the capsule (" +
                     std::to_string(staged.capsule_size) + " bytes) in " + std::to_string(staged.data_blocks) +
                     (staged.data_blocks == 1 ? " data block" : " data blocks") + ", its descriptor list at " +
                     capsule_sim::hex32(staged.list_address) + " in " + std::to_string(staged.arrays) +
                     (staged.arrays == 1 ? " array" : " arrays chained by continuation entries") + "\n";
  if (staged.data_blocks > 1) {
    text += "  the capsule spans " + std::to_string(staged.data_blocks) +
            " data blocks: the module takes up only a capsule in one data block and leaves this one alone\n";
  }
  if (loop.cut) {
    text += "  left the warm-reset marker and began writing \"CapsuleUpdateData\" = " +
            capsule_sim::hex(staged.list_address) + " into the store's flash unit; after " +
            std::to_string(loop.cut->programs) + " byte programs " +
            (loop.cut->cut_by == MACHINE_CUT_WARM_RESET ? "it reset through port 0xCF9 (RAM and the marker kept)"
                                                         : "the power was cut (the next boot is a new QEMU process, RAM lost)") +
            "\n  the store as the cut left it:\n";
  } else {
    text += "  wrote \"CapsuleUpdateData\" = " + capsule_sim::hex(staged.list_address) +
            " into the store's flash unit in " + std::to_string(loop.write->programs) +
            " byte programs, left the warm-reset marker and reset through port 0xCF9\n  the store after the write:\n";
  }
  for (const capsule_machine::StoreRecord &record : capsule_machine::store_records(loop.units.store).value_or(
           std::vector<capsule_machine::StoreRecord>{})) {
    text += "    " + capsule_sim::hex32(record.offset) + "  \"" + ascii(record.name) + "\" of " +
            capsule_sim::guid_text(record.vendor) + ", " + std::to_string(record.data_size) + " bytes, " +
            capsule_machine::variable_state_text(record.state) + "\n";
  }
  bool power_cut = loop.after_power_cut.has_value();
  text += std::string("Second boot (") + (power_cut ? "a new QEMU process on the same flash" : "after the warm reset") + "):\n";
  if (const auto &chosen = loop.run.boot_mode_chosen) {
    auto mode_name = capsule_sim::boot_mode_name(chosen->boot_mode);
    text += "  boot mode chosen: " + capsule_sim::hex(chosen->boot_mode) +
            (mode_name ? " (" + std::string(*mode_name) + ")" : std::string()) + ": " +
            (!chosen->marker_found ? std::string("no warm-reset marker (RAM did not survive") +
                                         (chosen->variable_found ? "; the store's variable names a list that is gone)"
                                                                 : ")")
             : chosen->variable_found ? "the warm-reset marker and \"CapsuleUpdateData\" both found"
                                      : "the warm-reset marker found, but no \"CapsuleUpdateData\" in the store") +
            "\n";
  }
  return text;
}

nlohmann::json first_boot_json(const capsule_machine::AsOsRun &loop) {
  const capsule_machine::Staged &staged = *loop.staged;
  nlohmann::json store = nlohmann::json::array();
  for (const capsule_machine::StoreRecord &record : capsule_machine::store_records(loop.units.store).value_or(
           std::vector<capsule_machine::StoreRecord>{})) {
    store.push_back({{"offset", record.offset},
                     {"name", ascii(record.name)},
                     {"vendor_guid", capsule_sim::guid_text(record.vendor)},
                     {"data_size", record.data_size},
                     {"state", record.state},
                     {"state_name", capsule_machine::variable_state_text(record.state)}});
  }
  return {{"staging", staged.data_blocks == 1 ? "contiguous" : "scattered"},
          {"list_address", staged.list_address},
          {"capsule_size", staged.capsule_size},
          {"data_blocks", staged.data_blocks},
          {"descriptor_arrays", staged.arrays},
          {"variable_written",
           loop.write ? nlohmann::json(VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(loop.write->status)))
                      : nlohmann::json(nullptr)},
          {"programs", loop.write ? loop.write->programs : loop.cut->programs},
          {"cut", loop.cut ? nlohmann::json{{"programs", loop.cut->programs},
                                            {"by", loop.cut->cut_by == MACHINE_CUT_WARM_RESET ? "warm-reset" : "power"}}
                           : nlohmann::json(nullptr)},
          {"store", store},
          {"second_boot",
           loop.run.boot_mode_chosen
               ? nlohmann::json{{"new_process", loop.after_power_cut.has_value()},
                                {"marker_found", loop.run.boot_mode_chosen->marker_found},
                                {"variable_found", loop.run.boot_mode_chosen->variable_found},
                                {"boot_mode", loop.run.boot_mode_chosen->boot_mode}}
               : nlohmann::json(nullptr)}};
}

std::optional<int> report_machine_run(const Loaded &loaded, unsigned time_limit, capsule_sim::Platform &platform,
                                      capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                      capsule_sim::DispatchRecord &dispatch, const capsule_machine::RunOptions &options) {
  using capsule_machine::Outcome;
  const capsule_machine::MachineRun &machine = run.machine;
  // The harness's failure is never the module's: exit 2, with what QEMU said.
  if (auto failure = capsule_machine::harness_failure(machine, options)) {
    throw BadInput{"--qemu: the emulated PC could not run the scenario: " + *failure};
  }
  bool has_run = run.run.dispatched && !run.run.problem &&
                 (machine.outcome == Outcome::finished ? run.run.returned
                                                       : machine.outcome == Outcome::faulted && run.run.result.fault);
  bool not_dispatched = run.run.dispatched && !run.run.dispatched->depex_satisfied && !run.run.problem &&
                        machine.outcome == Outcome::finished && !run.run.returned;
  report.on_machine = true;
  if (run.run.boot_mode_chosen) report.entry_boot_mode = run.run.boot_mode_chosen->boot_mode;
  if (not_dispatched) {
    dispatch = machine_dispatch(run, loaded.source, platform);
    report.dispatch = &dispatch;
    report.flash_name = "built for the emulated PC";
    report.record = &run.run.record;
    return std::nullopt;
  }
  if (has_run) {
    report.result = run.run.result;
    report.record = &run.run.record;
    if (report.result.fault_instruction) {
      auto eip = static_cast<uint32_t>(*report.result.fault_instruction);
      report.fault_instruction = capsule_tool::CodePlace{eip, capsule_machine::flash_place(run.flash, eip), true};
    }
    return std::nullopt;
  }
  if (machine.outcome == Outcome::did_not_return) {
    capsule_tool::StoppedRun stopped;
    stopped.stop.kind = capsule_sim::ConfinedStop::Kind::TimeLimit;
    stopped.time_limit = time_limit;
    stopped.on_machine = true;
    report.stopped = stopped;
    return std::nullopt;
  }
  std::string what = capsule_machine::outcome_text(machine, options);
  if (run.run.problem) what += ": " + *run.run.problem;
  if (!machine.records.empty()) what += " (last record: " + capsule_machine::describe(machine.records.back()) + ")";
  if (machine.outcome == Outcome::refused) throw BadInput{loaded.source + ": the emulated PC refused it: " + what};
  std::cerr << "capsule-handoff-sim: " << loaded.source << ": on the emulated PC, " << what << "\n";
  return kExitError;
}
#endif

// With --shadow every PEIM's TE image is copied into the Foundation's own pages: one that
// alone needs more memory than they hold cannot be shadowed, which is the platform's limit
// and not the PEIM's doing, so the run is refused before it starts.
void check_shadow_room(const capsule_sim::FlashContents &contents, const capsule_sim::Layout &layout,
                       const std::string &flash_name) {
  constexpr uint64_t kPage = 0x1000;
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) {
    for (const capsule_sim::FileInfo &file : volume.files) {
      const capsule_sim::SectionInfo *te = file.section(EFI_SECTION_TE);
      if (!file.live || file.type != EFI_FV_FILETYPE_PEIM || te == nullptr) continue;
      const capsule_sim::ImageInfo &image = *te->image;
      // As the copy lays it out: the stripped headers' place, the kept headers, every section.
      uint64_t kept = sizeof(EFI_TE_IMAGE_HEADER) + image.sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER);
      uint64_t span = std::max<uint64_t>(image.size_of_image, image.stripped_size - sizeof(EFI_TE_IMAGE_HEADER) + kept);
      uint64_t pages = (span + kPage - 1) / kPage * kPage;
      // The top of the Foundation's own pages is its interfaces' and a confined PEIM's stack.
      uint64_t room = layout.shadow_size - layout.own_top_size;
      if (pages > room) {
        throw BadInput{flash_name + ": offset " + capsule_sim::hex32(image.offset) + ": its TE image needs " +
                       capsule_sim::hex(pages) + " bytes in RAM, more than the Foundation's own pages (" +
                       capsule_sim::hex(room) + " bytes at " + capsule_sim::hex32(layout.shadow) +
                       ") hold for a PEIM, so --shadow cannot copy it there"};
      }
    }
  }
}

[[maybe_unused]] constexpr const char *kSimulatorsOwn = "the simulator's own memory";

// What the platform keeps for itself, for the words of a read where the scenario placed
// nothing; on the emulated PC also the test firmware's own memory, of which a PEIM at ring 3
// may read only the few pages named first (any other read of it faults); in a 32-bit process
// the simulator's own, which only a module run in that process shares (a confined PEIM's
// process holds none of it).
std::vector<capsule_tool::OwnMemory> own_memory(const capsule_sim::Layout &layout,
                                                [[maybe_unused]] const capsule_sim::PhysicalMemory &memory,
                                                bool on_machine, [[maybe_unused]] bool confined) {
  std::vector<capsule_tool::OwnMemory> own = {
      {layout.shadow, layout.shadow_size, "the Foundation's own pages", ""},
      {layout.memory_bottom, layout.memory_top - layout.memory_bottom, "the pages AllocatePages hands out", ""}};
  if (on_machine) {
    constexpr const char *kPeimReads = ", which a PEIM may read on the emulated PC";
    own.push_back({MACHINE_SERVICES_POINTER_PAGE, 0x1000, "the page of the PEI services pointer", kPeimReads});
    own.push_back({MACHINE_INTERFACES, MACHINE_INTERFACES_SIZE, "the Foundation's interfaces", kPeimReads});
    own.push_back({MACHINE_PEIM_STACK, MACHINE_PEIM_STACK_SIZE, "the PEIMs' stack", kPeimReads});
    own.push_back({MACHINE_HARNESS_BASE, MACHINE_HARNESS_SIZE, "the test firmware's own memory", ""});
  }
#if defined(__i386__)
  // The 32-bit process shares its address space with the built-in module: what the simulator
  // maps for itself (its binary, libraries, heap and stack) is named from its own map.
  if (!on_machine && !confined) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      uint64_t start = 0;
      uint64_t end = 0;
      char read = '-';
      // Only what the image could read: a reservation without access faults as memory nothing holds.
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %c", &start, &end, &read) != 3 || end <= start ||
          read != 'r' || memory.simulates(reinterpret_cast<const void *>(static_cast<uintptr_t>(start)))) {
        continue;
      }
      if (!own.empty() && own.back().start + own.back().length == start && own.back().what == kSimulatorsOwn) {
        own.back().length += end - start;
        continue;
      }
      own.push_back({start, end - start, kSimulatorsOwn, ", which the 32-bit process lets the built-in module read"});
    }
  }
#endif
  return own;
}

// The boot mode the last PEIM that ran left, or the one the dispatch began with.
EFI_BOOT_MODE boot_mode_after(const capsule_sim::DispatchRecord &dispatch, EFI_BOOT_MODE at_start) {
  if (dispatch.order.empty()) return at_start;
  return dispatch.peims[dispatch.order.back()].run->record.boot_mode;
}

// A TE image from flash is run only confined, in the 32-bit build; the 64-bit build calls
// registered host entries, here.
void dispatch_from_flash(const capsule_sim::Dispatcher &dispatcher, unsigned time_limit,
                         capsule_sim::Platform &platform, capsule_tool::RunReport &report,
                         capsule_sim::DispatchRecord &dispatch) {
  if (capsule_sim::kRunsIa32) {
    capsule_tool::run_dispatch_confined(platform, dispatcher, time_limit, report, dispatch);
  } else {
    dispatch = dispatcher.dispatch(platform);
  }
}

int run(const Options &options, char **argv) {
  if (!options.inspect_file.empty()) return inspect(options);
  if (!options.flash_base.empty() && options.flash_file.empty()) {
    throw BadInput{"--flash-base requires --flash or --inspect (see --help)"};
  }
  unsigned time_limit = parse_time_limit(options.time_limit);
  bool confined_dispatch = !options.flash_file.empty() && capsule_sim::kRunsIa32;
  if (options.time_limit_given && options.image_file.empty() && !options.qemu && !confined_dispatch) {
    throw BadInput{"--time-limit: only a run of the image (--image), a dispatch from flash in the 32-bit build "
                   "(--flash) or a run on the emulated PC (--qemu) has a time limit"};
  }
  Loaded loaded = load(options);
  // With --as-os the first boot stages the capsule itself; the host models the boot after it.
  capsule_tool::Scenario first_boot = loaded.scenario;
  std::vector<uint8_t> os_capsule;
  if (options.as_os) {
    os_capsule = read_file(options.capsule_file);
    first_boot.memory.clear();
    first_boot.variable.reset();
    loaded.scenario = capsule_machine::staged_scenario(first_boot, os_capsule, options.scattered);
  }
  const capsule_tool::Scenario &scenario = loaded.scenario;
  const std::string &source = loaded.source;
  if (options.emit_scenario) {
    std::cout << capsule_tool::scenario_to_json(scenario).dump(2) << "\n";
    return 0;
  }
  std::optional<capsule_sim::Dispatcher> dispatcher = load_flash(options);
  // The image is loaded before the platform takes its memory, and refused before any run.
  std::optional<capsule_sim::Pe32Image> image;
  EFI_PEIM_ENTRY_POINT2 entry = CapsuleHandoffPeimEntry;
  if (!options.image_file.empty()) {
    std::vector<uint8_t> bytes = read_file(options.image_file);
    try {
      image.emplace(std::move(bytes));
      entry = image->load();
    } catch (const capsule_sim::ImageError &error) {
      throw BadInput{options.image_file + ": " + error.what()};
    }
  }
  // The emulated PC is guarded memory throughout: the host model reads the boot the same way.
  capsule_tool::Scenario platform_scenario = scenario;
  if (options.qemu) platform_scenario.guarded = true;
  std::optional<capsule_tool::ScenarioPlatform> platform;
  try {
    platform.emplace(platform_scenario);
  } catch (const std::exception &error) {
    throw BadInput{source + ": cannot be set up: " + error.what()};
  }
  set_variable_store(options, scenario, dispatcher, *platform);
  capsule_tool::RunReport report;
  report.source = image ? source + ", on the image " + options.image_file : source;
  report.entry_boot_mode = scenario.boot_mode;
  report.boot = capsule_tool::model_boot(platform->memory(),
                                         platform->variable_value(CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR),
                                         platform->layout().hob_list, false, own_memory(platform->layout(), platform->memory(), options.qemu,
                                                    image.has_value() || (!options.flash_file.empty() && capsule_sim::kRunsIa32)));
  report.boot.newer_variable_ppi = platform->ppi_installed(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
  // The image, and in the 32-bit build a dispatch from flash, run in a confined child or on
  // the emulated PC; the built-in module, and a dispatch of host entries, in this process.
  capsule_sim::RunRecord image_record;
  capsule_sim::DispatchRecord dispatch;
  capsule_sim::RunRecord not_run;
  capsule_machine::ScenarioRun machine_run;
  capsule_machine::AsOsRun as_os_run;
  if (options.qemu && options.as_os) {
#if defined(CAPSULE_SIM_QEMU)
    report.source = source + ", on the emulated PC, staged and written by its first boot as an operating system";
    capsule_machine::AsOsOptions as_os{options.scattered, std::nullopt, capsule_machine::CutBy::power};
    if (!options.cut_after.empty()) {
      std::string problem;
      auto cut = capsule_tool::parse_number(options.cut_after, 0xFFFFFFFE, problem);
      if (!cut) throw BadInput{"--cut-after: " + problem};
      as_os.cut_after = static_cast<uint32_t>(*cut);
    }
    if (options.cut_by == "warm-reset") {
      as_os.cut_by = capsule_machine::CutBy::warm_reset;
    } else if (options.cut_by != "power") {
      throw BadInput{"--cut-by: " + capsule_tool::in_quotes(options.cut_by) + " is not power or warm-reset"};
    }
    if (auto exit_status = run_as_os_on_machine(loaded, first_boot, os_capsule, as_os, time_limit, *platform, report,
                                                as_os_run, machine_run, dispatch))
      return *exit_status;
#endif
  } else if (options.qemu) {
#if defined(CAPSULE_SIM_QEMU)
    report.source = source + (options.across_reset ? ", on the emulated PC, across a warm reset" : ", on the emulated PC");
    if (auto exit_status =
            run_on_machine(loaded, time_limit, options.across_reset, options.with_shim, platform->variable_store(), *platform,
                           report, machine_run, dispatch))
      return *exit_status;
#else
    throw BadInput{"--qemu: this build has no emulated-PC test firmware (the default preset builds it)"};
#endif
  } else if (dispatcher) {
    report.source += ", dispatched from " + options.flash_file;
    if (options.shadow) check_shadow_room(dispatcher->contents(), platform->layout(), options.flash_file);
    try {
      dispatch_from_flash(*dispatcher, time_limit, *platform, report, dispatch);
    } catch (const capsule_sim::PageInUse &error) {
      start_afresh(argv);
      throw BadInput{source + ": cannot be set up: " + error.what()};
    } catch (const capsule_sim::ConfinementError &error) {
      throw BadInput{options.flash_file + ": cannot be dispatched confined, so it is not run: " + error.what()};
    } catch (const std::runtime_error &error) {
      throw BadInput{source + ": cannot be set up: " + error.what()};
    }
    // A stopped dispatch keeps what the parent knows of it: the flash and each PEIM, outcome not known.
    report.dispatch = &dispatch;
    report.flash_name = options.flash_file;
    if (!report.stopped) {
      const capsule_sim::PeimDispatch *module = dispatch.find(gCapsuleHandoffPeiFileGuid);
      not_run.boot_mode = boot_mode_after(dispatch, platform->boot_mode());
      report.record = module->run ? &module->run->record : &not_run;
      if (module->run) report.result = module->run->result;
    }
  } else if (image) {
    try {
      capsule_tool::run_image_confined(*platform, entry, *image, time_limit, report, image_record);
    } catch (const capsule_sim::ConfinementError &error) {
      throw BadInput{options.image_file + ": cannot be run confined, so it is not run: " + error.what()};
    }
  } else {
    report.result = platform->run_entry(entry);
    report.record = &platform->record();
  }
  if (options.json) {
    auto json = capsule_tool::json_report(report);
    if (!options.capsule_file.empty()) json["capsule_notes"] = notes_json(loaded.notes);
#if defined(CAPSULE_SIM_QEMU)
    if (options.as_os) json["first_boot"] = first_boot_json(as_os_run);
#endif
    std::cout << json.dump(2) << "\n";
  } else {
    std::string first_boot_part;
#if defined(CAPSULE_SIM_QEMU)
    if (options.as_os) first_boot_part = first_boot_text(as_os_run);
#endif
    std::cout << notes_text(loaded.notes) << first_boot_part << capsule_tool::text_report(report);
  }
  bool error = report.stopped || !report.result.status || EFI_ERROR(*report.result.status);
  return error ? kExitError : 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "Runs the capsule hand-off PEIM once on a simulated platform and reports every service call, status code,\n"
      "page, copy and HOB, the capsule handed over, the final boot mode and the result.\n"
      "With no argument it runs a built-in flash-update boot with a single-block capsule.",
      "capsule-handoff-sim"};
  Options options;
  // Files are checked when they are read, and numbers by the tools' own reader, so that each
  // problem is told once and the same way.
  auto *scenario = app.add_option("SCENARIO", options.scenario_file, "Scenario file (JSON) to run");
  auto *capsule =
      app.add_option("--capsule", options.capsule_file,
                     "Capsule file (EFI_CAPSULE_HEADER first) to lay into memory as a descriptor list and run")
          ->excludes(scenario);
  app.add_option("--blocks", options.blocks, "Scatter the capsule over N data blocks (default 1, at most 4096)")
      ->needs(capsule);
  app.add_flag("--chained", options.chained, "Put each descriptor in its own array, joined by continuation entries")
      ->needs(capsule);
  app.add_option("--boot-mode", options.boot_mode, "Boot mode at entry: a number or a name (default 0x12)")
      ->needs(capsule);
  app.add_option("--handoff", options.handoff,
                 "What HandleCapsule answers: a status name, a number, or 'absent' for no hand-off PPI "
                 "(default EFI_SUCCESS)")
      ->needs(capsule);
  app.add_flag("--via-hob", options.via_hob,
               "Publish the capsule through an existing capsule HOB instead of the variable")
      ->needs(capsule);
  auto *image = app.add_option("--image", options.image_file,
                               "Run this IA32 PE32 image of the module (CapsuleHandoffPei.efi) instead of the built-in "
                               "module, in a confined child process; 32-bit build only");
  auto *time_limit = app.add_option(
      "--time-limit", options.time_limit,
      "Stop a run of the image, a dispatch from flash (32-bit build) or a run on the emulated PC that has not "
      "returned after SECONDS (1 to 3600), and report "
      "where it was (default 5)");
  auto *qemu = app.add_flag("--qemu", options.qemu,
               "Run the module's IA32 image in place from a flash image on an emulated PC (qemu-system-i386), under "
               "the test firmware's PEI Foundation, in guarded memory")
      ->excludes(image);
  app.add_flag("--across-reset", options.across_reset,
               "With --qemu: a first boot places the scenario's memory in RAM, leaves a warm-reset marker and resets "
               "the machine; on the boot after it the boot mode is BOOT_ON_FLASH_UPDATE only when the marker and "
               "\"CapsuleUpdateData\" are found (else BOOT_WITH_FULL_CONFIGURATION), and the module runs")
      ->needs(qemu);
  app.add_flag("--with-shim", options.with_shim,
                                 "With --qemu: the flash holds the variable shim's file ahead of the module's, for a "
                                 "platform that installs only EFI_PEI_READ_ONLY_VARIABLE2_PPI (\"variable_ppi\": \"newer\")")
                        ->needs(qemu);
  auto *as_os = app.add_flag("--as-os", options.as_os,
                             "With --qemu --capsule: the first boot plays the operating system: it stages the capsule "
                             "file in RAM, writes \"CapsuleUpdateData\" into the emulated PC's writable flash through "
                             "the store writer, leaves the warm-reset marker and resets; the module runs on the boot "
                             "after it, which reads the variable from flash")
                    ->needs(qemu)
                    ->needs(capsule)
                    ->excludes("--across-reset")
                    ->excludes("--blocks")
                    ->excludes("--chained")
                    ->excludes("--via-hob");
  app.add_flag("--scattered", options.scattered,
               "With --as-os: stage the capsule page by page in scattered pages, descriptor arrays chained by "
               "continuation entries, as an operating system that stages in pages does")
      ->needs(as_os);
  auto *cut_after = app.add_option("--cut-after", options.cut_after,
                                   "With --as-os: end the first boot after its K-th byte program of the store (0: "
                                   "before the first), as --cut-by says")
                        ->needs(as_os);
  app.add_option("--cut-by", options.cut_by,
                 "How --cut-after ends the first boot: power (isa-debug-exit; the next boot is a new QEMU process on "
                 "the same flash, RAM lost) or warm-reset (port 0xCF9; RAM and the warm-reset marker kept); default "
                 "power")
      ->needs(cut_after);
  auto *flash = app.add_option("--flash", options.flash_file,
                               "Dispatch the module from this flash image (Flash.fd): its PEIM file by GUID to the "
                               "module built in, or in the 32-bit build its TE image in place from read-only flash; "
                               "its variable store serves the variables the scenario does not give");
  app.add_option("--flash-base", options.flash_base,
                 "Where the flash image (of --flash or --inspect) lies (default: it ends at 4 GiB)");
  app.add_flag("--shadow", options.shadow,
               "Copy the TE image into RAM and relocate it before its entry is called, as a Foundation that "
               "shadows PEIMs once memory is installed; 32-bit build only")
      ->needs(flash);
  auto *inspect = app.add_option("--inspect", options.inspect_file,
                                 "List what a flash image, firmware volume, FFS file, TE or PE32 image or variable "
                                 "store holds, in the PI standard's names, and run nothing")
                      ->excludes(scenario)
                      ->excludes(capsule)
                      ->excludes(flash);
  flash->excludes(image);
  flash->excludes(qemu);
  auto *json = app.add_flag("--json", options.json, "Print the report as one JSON object")->excludes(inspect);
  app.add_flag("--emit-scenario", options.emit_scenario, "Print the scenario JSON that would be run, and do not run it")
      ->excludes(json);
  app.footer(
      "Exit status: 0 when the module returned success or a warning, 1 when it returned an error (or faulted in\n"
      "guarded memory or read-only flash, a run of the image was stopped, or the module was never dispatched),\n"
      "2 for bad usage or a scenario, capsule, image or flash file that cannot be used.\n"
      "Numbers are decimal or hex after 0x; a leading zero (010) is refused, never read as octal.");

  if (auto exit_status = capsule_tool::parse_command_line(app, argc, argv)) return *exit_status;
  options.time_limit_given = time_limit->count() > 0;
  try {
    return run(options, argv);
  } catch (const BadInput &bad) {
    capsule_tool::print_bad_input(app.get_name(), bad.message);
    return kExitUsage;
  }
}
