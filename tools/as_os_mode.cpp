// capsule-handoff-sim --qemu --as-os: the whole update loop on the emulated PC. The first boot
// plays the operating system: it stages the capsule file and writes the update variable into
// the store's flash unit; the module runs on the boot after it.
#include "flash/variable_store_writer.h"
#include "records/capsule_update_variable.h"
#include "report/names.h"
#include "scenario/messages.h"
#include "scenario/numbers.h"
#include "tools/qemu_mode.h"

namespace capsule_handoff_sim {
namespace {

// The whole loop: the first boot plays the operating system and writes the update variable
// into the store's unit; the module runs on the boot after it. The first boot is the
// harness's: anything but a variable written is exit 2.
std::optional<int> run_as_os_on_machine(const Loaded &loaded, const capsule_tool::Scenario &first_boot,
                                        const std::vector<uint8_t> &capsule, const capsule_machine::AsOsOptions &as_os,
                                        unsigned time_limit,
                                        capsule_sim::Platform &platform, capsule_tool::RunReport &report,
                                        capsule_machine::AsOsRun &loop, capsule_machine::ScenarioRun &run,
                                        capsule_sim::DispatchTrace &dispatch) {
  capsule_machine::RunOptions options = machine_options(time_limit);
  try {
    loop = capsule_machine::run_as_os(first_boot, {}, capsule,
                                      {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                           EFI_VARIABLE_RUNTIME_ACCESS},
                                      module_te(), boot_block(), options, as_os);
  } catch (const std::invalid_argument &error) {
    throw BadInput{loaded.source + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  bool written = loop.write && loop.write->status == VariableWritten;
  if (!loop.staged || (!written && !loop.cut)) {
    std::string what = loop.write ? VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(loop.write->status))
                                  : capsule_machine::outcome_text(loop.first, options);
    if (!loop.first.events.empty()) what += " (last record: " + capsule_machine::describe(loop.first.events.back()) + ")";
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
    auto mode_name = capsule_tool::boot_mode_name(chosen->boot_mode);
    text += "  boot mode chosen: " + capsule_sim::hex(chosen->boot_mode) +
            (mode_name ? " (" + std::string(*mode_name) + ")" : std::string()) + ": " +
            (!chosen->marker_found ? std::string("no warm-reset marker (RAM did not survive") +
                                         (chosen->variable_found ? "; the store's variable names a list that is gone)"
                                                                 : ")")
             : chosen->variable_found ? "the warm-reset marker and \"CapsuleUpdateData\" both found"
                                      : "the warm-reset marker found, but no \"CapsuleUpdateData\" in the store") +
            "\n";
  }
  return text + "\n";
}

nlohmann::json first_boot_json(const capsule_machine::AsOsRun &loop) {
  const capsule_machine::Staged &staged = *loop.staged;
  nlohmann::json store = nlohmann::json::array();
  for (const capsule_machine::StoreRecord &record : capsule_machine::store_records(loop.units.store).value_or(
           std::vector<capsule_machine::StoreRecord>{})) {
    store.push_back({{"offset", capsule_sim::hex32(record.offset)},
                     {"name", ascii(record.name)},
                     {"vendor_guid", capsule_sim::guid_text(record.vendor)},
                     {"data_size", capsule_sim::hex32(record.data_size)},
                     {"state", record.state},
                     {"state_name", capsule_machine::variable_state_text(record.state)}});
  }
  return {{"staging", staged.data_blocks == 1 ? "contiguous" : "scattered"},
          {"list_address", capsule_sim::hex32(staged.list_address)},
          {"capsule_size", capsule_sim::hex32(staged.capsule_size)},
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
                                {"boot_mode", capsule_sim::hex32(loop.run.boot_mode_chosen->boot_mode)}}
               : nlohmann::json(nullptr)}};
}

}  // namespace

std::optional<int> run_as_os(const Options &options, const Loaded &loaded, const capsule_tool::Scenario &first_boot,
                             const std::vector<uint8_t> &capsule, unsigned time_limit, capsule_sim::Platform &platform,
                             RunState &state) {
  state.report.source = loaded.source + ", on the emulated PC, staged and written by its first boot as an operating system";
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
  if (auto exit_status = run_as_os_on_machine(loaded, first_boot, capsule, as_os, time_limit, platform, state.report,
                                              state.as_os_run, state.machine_run, state.dispatch))
    return exit_status;
  state.first_boot_text = first_boot_text(state.as_os_run);
  state.first_boot_json = first_boot_json(state.as_os_run);
  return std::nullopt;
}

}  // namespace capsule_handoff_sim
