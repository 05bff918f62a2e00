// capsule-handoff-sim --qemu: the module's IA32 image in place from a flash image on the
// emulated PC, under its test firmware's Foundation, the Foundation's records read as the
// report's; --across-reset with a warm reset before it.
#include <iostream>

#include "flash/pe_coff_writer.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_unit_writer.h"
#include "qemu/machine_os_half.h"
#include "records/capsule_update_variable.h"
#include "records/capsule_handoff_file.h"
#include "tools/qemu_batch.h"
#include "tools/qemu_mode.h"

namespace capsule_handoff_sim {
namespace {

// What the run on the emulated PC says about the flash it booted, as a dispatch from that
// flash on the host reads it, when the Foundation found the module's dependency expression
// false and did not call its entry: its volumes and files, and its verdict on the module.
capsule_sim::DispatchTrace machine_dispatch(const capsule_machine::ScenarioRun &run, const std::string &source,
                                             capsule_sim::Platform &platform) {
  capsule_sim::DispatchTrace dispatch;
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

}  // namespace

std::vector<uint8_t> module_te() {
  try {
    return flash::pe32_to_te(read_file(CAPSULE_SIM_MODULE_IMAGE));
  } catch (const flash::write_error &error) {
    throw BadInput{std::string(CAPSULE_SIM_MODULE_IMAGE) + ": " + error.what()};
  }
}

namespace {

// The variable shim's TE image, for a flash that holds its file ahead of the module's.
std::vector<uint8_t> shim_te_image() {
  try {
    return flash::pe32_to_te(read_file(CAPSULE_SIM_SHIM_IMAGE));
  } catch (const flash::write_error &error) {
    throw BadInput{std::string(CAPSULE_SIM_SHIM_IMAGE) + ": " + error.what()};
  }
}

}  // namespace

std::vector<uint8_t> boot_block() { return read_file(CAPSULE_SIM_BOOT_BLOCK); }

capsule_machine::RunOptions machine_options(unsigned time_limit) {
  capsule_machine::RunOptions options;
  options.qemu = CAPSULE_SIM_QEMU;
  options.timeout = std::chrono::seconds(time_limit);
  return options;
}

std::optional<int> report_machine_run(const Loaded &loaded, unsigned time_limit, capsule_sim::Platform &platform,
                                      capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                      capsule_sim::DispatchTrace &dispatch, const capsule_machine::RunOptions &options) {
  using capsule_machine::Outcome;
  const capsule_machine::MachineRun &machine = run.machine;
  // The harness's failure is never the module's: exit 2, with what QEMU said.
  if (auto failure = capsule_machine::harness_failure(machine, options)) {
    throw BadInput{"--qemu: the emulated PC could not run the scenario: " + *failure};
  }
  // A cut in the request's deletion ends the boot after the module returned.
  bool has_run = run.run.dispatched && !run.run.problem &&
                 (machine.outcome == Outcome::finished || machine.outcome == Outcome::cut ? run.run.returned
                                                       : machine.outcome == Outcome::faulted &&
                                                             (run.run.result.fault || run.run.result.fault_exception));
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
  if (!machine.events.empty()) what += " (last record: " + capsule_machine::describe(machine.events.back()) + ")";
  if (machine.outcome == Outcome::refused) throw BadInput{loaded.source + ": the emulated PC refused it: " + what};
  std::cerr << "capsule-handoff-sim: " << loaded.source << ": on the emulated PC, " << what << "\n";
  return kExitError;
}

namespace {

std::optional<int> run_on_machine(const Loaded &loaded, unsigned time_limit, bool across_reset, bool with_shim,
                                  std::span<const uint8_t> store, const std::string &store_file,
                                  capsule_sim::Platform &platform,
                                  capsule_tool::RunReport &report, capsule_machine::ScenarioRun &run,
                                  capsule_sim::DispatchTrace &dispatch) {
  std::vector<uint8_t> te = module_te();
  std::vector<uint8_t> boot_block_bytes = boot_block();
  std::vector<uint8_t> shim_te = with_shim ? shim_te_image() : std::vector<uint8_t>{};
  capsule_machine::RunOptions options = machine_options(time_limit);
  options.store_file = store_file;
  try {
    run = boot_on_machine(loaded.scenario, te, boot_block_bytes, options, {across_reset, across_reset}, store, shim_te);
  } catch (const std::invalid_argument &error) {
    throw BadInput{loaded.source + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  return report_machine_run(loaded, time_limit, platform, report, run, dispatch, options);
}

// With --store, the store's unit as the boot found it serves "CapsuleUpdateData", not the
// scenario: the value in it, or none.
std::optional<std::vector<uint8_t>> unit_variable(const std::vector<uint8_t> &unit) {
  VARIABLE_UNIT view = {{unit.data(), static_cast<UINT32>(unit.size()), 0}, capsule_machine::kStoreBlockSize};
  VARIABLE_STORE store;
  UINT32 region = 0;
  STORED_VARIABLE variable;
  if (ReadUnitStore(&view, &store, &region).Problem != FlashOk ||
      FindVariable(&store, CAPSULE_UPDATE_VARIABLE_NAME, &CAPSULE_UPDATE_VARIABLE_VENDOR, &variable).Problem != FlashOk) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size);
}

// What a PEIM reads as flash on the emulated PC, mapped read-only into the host's view of the
// boot wherever the scenario placed nothing, in runs of free pages: the host's model then
// reads there what the module read. FALSE when nothing was mapped.
bool map_readable_flash(const capsule_machine::ScenarioRun &run, capsule_sim::Platform &platform) {
  constexpr uint64_t kPage = capsule_sim::PhysicalMemory::kPageSize;
  if (run.flash.image.empty()) return false;
  capsule_machine::ReadableFlash flash = capsule_machine::readable_flash(run.flash, boot_block().size());
  bool mapped = false;
  for (uint64_t offset = 0; offset < flash.bytes.size();) {
    if (!platform.is_free(flash.address + offset, kPage)) {
      offset += kPage;
      continue;
    }
    uint64_t end = offset;
    while (end < flash.bytes.size() && platform.is_free(flash.address + end, kPage)) end += kPage;
    platform.map_flash(flash.address + offset, flash.bytes.subspan(offset, end - offset));
    mapped = true;
    offset = end;
  }
  return mapped;
}

}  // namespace

void ask_for_boot_first(const Options &options, const Loaded &loaded, unsigned time_limit) {
  if (!asking_for_boots() || !options.qemu || options.as_os || options.with_shim || !options.store_file.empty() ||
      !options.flash_file.empty() || !options.image_file.empty() || loaded.scenario.variable_store) {
    return;
  }
  std::vector<uint8_t> te, boot_block_bytes;
  try {
    te = module_te();
    boot_block_bytes = boot_block();
  } catch (const BadInput &) {
    return;  // said where the run reads them, in its own order
  }
  capsule_machine::RunOptions machine = machine_options(time_limit);
  boot_on_machine(loaded.scenario, te, boot_block_bytes, machine, {options.across_reset, options.across_reset}, {});
}

std::optional<int> run_on_qemu(const Options &options, const Loaded &loaded, unsigned time_limit,
                               capsule_tool::ScenarioPlatform &platform, RunState &state) {
  state.report.source =
      loaded.source + (options.across_reset ? ", on the emulated PC, across a warm reset" : ", on the emulated PC");
  std::optional<int> exit_status =
      run_on_machine(loaded, time_limit, options.across_reset, options.with_shim, platform.variable_store(),
                     options.store_file, platform, state.report, state.machine_run, state.dispatch);
  if (exit_status) return exit_status;
  // The host's model walks the list the store's value names, as the module did, and reads the
  // emulated PC's flash where the module read it.
  bool flash_mapped = map_readable_flash(state.machine_run, platform);
  if (!flash_mapped && options.store_file.empty()) return exit_status;
  capsule_tool::BootModel &boot = state.report.boot;
  bool newer_variable_ppi = boot.newer_variable_ppi;
  boot = capsule_tool::model_boot(platform.memory(),
                                  options.store_file.empty()
                                      ? platform.variable_value(CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR)
                                      : unit_variable(state.machine_run.units.store),
                                  platform.layout().hob_list, false, boot.own_memory);
  boot.newer_variable_ppi = newer_variable_ppi;
  return exit_status;
}

}  // namespace capsule_handoff_sim
