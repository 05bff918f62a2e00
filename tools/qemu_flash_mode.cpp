// capsule-handoff-sim --qemu --flash: a user's own flash on the emulated PC, at its own
// addresses beside the test firmware's store and boot block; the test firmware's Foundation
// dispatches its PEIMs in place, and the report gives the dispatch as the host reads that flash.
#include "flash/pe_coff_reader.h"
#include "qemu/user_flash.h"
#include "records/capsule_handoff_file.h"
#include "records/ffs.h"
#include "tools/qemu_mode.h"

namespace capsule_handoff_sim {
namespace {

// The PEIMs' TE images, each of which the emulated PC runs in place only: one that cannot is
// refused before QEMU starts, as is a PEIM besides the module, whose run the report cannot
// yet tell apart from the module's. Returns the module's TE image.
const capsule_sim::ImageInfo &check_peims(const Options &options, const capsule_sim::Dispatcher &dispatcher) {
  const capsule_sim::ImageInfo *module = nullptr;
  for (const capsule_sim::VolumeInfo &volume : dispatcher.contents().volumes) {
    for (const capsule_sim::FileInfo &file : volume.files) {
      if (!file.live || file.type != EFI_FV_FILETYPE_PEIM) continue;
      bool is_module = capsule_sim::guids_equal(file.name, gCapsuleHandoffPeiFileGuid);
      if (!is_module) {
        throw BadInput{options.flash_file + ": holds the PEIM " + capsule_sim::guid_text(file.name) +
                       " besides the module; a run of other PEIMs on the emulated PC is not reported yet, so "
                       "nothing is run"};
      }
      const capsule_sim::SectionInfo *te = file.section(EFI_SECTION_TE);
      if (te == nullptr || !te->image) throw BadInput{options.flash_file + ": the module's file holds no TE image"};
      const capsule_sim::ImageInfo &image = *te->image;
      uint64_t header = dispatcher.base() + image.offset;
      uint64_t needed = TeImageBaseFor(header, image.stripped_size);
      if (!image.sections_in_place || image.image_base != needed) {
        throw BadInput{options.flash_file + ": the module's TE image at " + capsule_sim::hex32(header) +
                       " cannot run in place where it lies (ImageBase " + capsule_sim::hex32(image.image_base) +
                       ", needs " + capsule_sim::hex32(needed) +
                       "), and the emulated PC's Foundation runs PEIMs in place only"};
      }
      module = &image;
    }
  }
  return *module;  // load_flash refused a flash without the module's file
}

bool holds_store(const capsule_sim::FlashContents &contents) {
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) {
    if (volume.store) return true;
  }
  return false;
}

// The dispatch as the host reads the flash the emulated PC booted, with the module's run there.
void note_dispatch(const capsule_machine::ScenarioRun &run, const capsule_sim::ImageInfo &te, uint64_t user_base,
                   const std::string &source, capsule_sim::Platform &platform, capsule_sim::DispatchTrace &dispatch) {
  try {
    capsule_sim::Dispatcher dispatcher(run.flash.image, run.flash.base, capsule_sim::PeimExecution::Registered);
    dispatch = dispatcher.dispatch(platform);  // no entry is registered: nothing runs on the host
  } catch (const std::exception &error) {
    throw BadInput{source + ": the flash built for the emulated PC: " + error.what()};
  }
  dispatch.execution = capsule_sim::PeimExecution::InPlace;
  for (capsule_sim::PeimDispatch &peim : dispatch.peims) {
    if (!capsule_sim::guids_equal(peim.name, gCapsuleHandoffPeiFileGuid)) continue;
    capsule_sim::PeimRun ran;
    ran.pass = 1;
    ran.execution = capsule_sim::PeimExecution::InPlace;
    ran.image_address = user_base + te.offset;
    ran.image_base = te.image_base;
    ran.entry = run.run.dispatched->entry_point;
    ran.result = run.run.result;
    ran.record = run.run.record;
    peim.satisfied = true;
    peim.outcome = capsule_sim::PeimOutcome::Ran;
    peim.run = std::move(ran);
    dispatch.order = {static_cast<size_t>(&peim - dispatch.peims.data())};
  }
}

}  // namespace

std::optional<int> run_flash_on_qemu(const Options &options, const Loaded &loaded,
                                     const capsule_sim::Dispatcher &dispatcher, unsigned time_limit,
                                     capsule_tool::ScenarioPlatform &platform, RunState &state) {
  const capsule_sim::ImageInfo &te = check_peims(options, dispatcher);
  // The user's store is the first the Foundation finds; without one the test firmware's serves.
  std::span<const uint8_t> store =
      holds_store(dispatcher.contents()) ? std::span<const uint8_t>() : platform.variable_store();
  std::vector<uint8_t> module = module_te();
  std::vector<uint8_t> boot = boot_block();
  capsule_machine::RunOptions machine = machine_options(time_limit);
  capsule_machine::ScenarioRun &run = state.machine_run;
  try {
    run = capsule_machine::run_user_flash(loaded.scenario, dispatcher.bytes(), dispatcher.base(), module, boot, machine,
                                          store);
  } catch (const std::invalid_argument &error) {
    throw BadInput{options.flash_file + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  run.flash.te_offset = static_cast<uint32_t>(dispatcher.base() + te.offset - run.flash.base);
  capsule_tool::RunReport &report = state.report;
  report.source = loaded.source + ", dispatched from " + options.flash_file + ", on the emulated PC";
  std::optional<int> exit_status =
      report_machine_run(loaded, time_limit, platform, report, run, state.dispatch, machine);
  if (exit_status) return exit_status;
  if (report.dispatch == nullptr && !report.stopped && run.run.dispatched) {
    note_dispatch(run, te, dispatcher.base(), loaded.source, platform, state.dispatch);
    report.dispatch = &state.dispatch;
  }
  if (report.dispatch != nullptr) {
    report.flash_name = options.flash_file + " beside the test firmware's store and boot block";
  }
  return std::nullopt;
}

}  // namespace capsule_handoff_sim
