// capsule-handoff-sim --qemu --flash: a user's own flash (a flash image, a volume, or a chip's
// BIOS region) on the emulated PC, at its own addresses beside the test firmware's store and
// boot block, where the test firmware's Foundation dispatches its PEIMs in place, or, where
// those addresses are the test firmware's (a top volume, with its own reset vector), directly
// below them with its PEIMs relocated into RAM; the report gives the dispatch as the host
// reads the flash booted, with the mode named.
#include "flash/pe_coff_reader.h"
#include "qemu/user_flash.h"
#include "records/capsule_handoff_file.h"
#include "records/ffs.h"
#include "tools/qemu_mode.h"

#include <utility>
#include <variant>

namespace capsule_handoff_sim {
namespace {

// The PEIMs' TE images, each of which the emulated PC runs in place, where the flash lies at
// its own addresses, or relocated into RAM: one that cannot run in place there is refused
// before QEMU starts, as is a PEIM besides the module, whose run the report cannot yet tell
// apart from the module's. Returns the module's TE image.
const capsule_sim::ImageInfo &check_peims(const Options &options, const capsule_sim::Dispatcher &dispatcher,
                                          bool relocated) {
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
      if (!relocated && (!image.sections_in_place || image.image_base != needed)) {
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

// Where the emulated PC ran the module's image, as its test firmware says.
std::optional<capsule_machine::PeimCalled> module_called(const capsule_machine::ScenarioRun &run) {
  for (const capsule_machine::Event &event : run.machine.events) {
    if (const auto *called = std::get_if<capsule_machine::PeimCalled>(&event)) return *called;
  }
  return std::nullopt;
}

// The bytes of the user's file the emulated PC lays in its flash, and where they lie on a
// board: the whole file, or a chip's BIOS region, which ends at 4 GiB.
std::pair<std::span<const uint8_t>, uint64_t> user_flash_of(const capsule_sim::Dispatcher &dispatcher) {
  std::span<const uint8_t> bytes = dispatcher.bytes();
  const std::optional<capsule_sim::DescriptorInfo> &descriptor = dispatcher.contents().descriptor;
  if (!descriptor) return {bytes, dispatcher.base()};
  const capsule_sim::RegionInfo &bios = descriptor->bios();
  return {bytes.subspan(bios.offset, bios.size), dispatcher.base() + bios.offset};
}

// The dispatch as the host reads the flash the emulated PC booted, with the module's run there.
void note_dispatch(const capsule_machine::ScenarioRun &run, const std::string &source, capsule_sim::Platform &platform,
                   capsule_sim::DispatchTrace &dispatch) {
  try {
    capsule_sim::Dispatcher dispatcher(run.flash.image, run.flash.base, capsule_sim::PeimExecution::Registered);
    dispatch = dispatcher.dispatch(platform);  // no entry is registered: nothing runs on the host
  } catch (const std::exception &error) {
    throw BadInput{source + ": the flash built for the emulated PC: " + error.what()};
  }
  std::optional<capsule_machine::PeimCalled> called = module_called(run);
  if (!called) throw BadInput{source + ": the emulated PC did not say where it ran the module"};
  capsule_sim::PeimExecution execution =
      called->relocated ? capsule_sim::PeimExecution::Relocated : capsule_sim::PeimExecution::InPlace;
  dispatch.execution = execution;
  for (capsule_sim::PeimDispatch &peim : dispatch.peims) {
    if (!capsule_sim::guids_equal(peim.name, gCapsuleHandoffPeiFileGuid)) continue;
    capsule_sim::PeimRun ran;
    ran.pass = 1;
    ran.execution = execution;
    ran.image_address = called->image_address;
    ran.image_base = called->image_base;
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
  // The user's store is the first the Foundation finds; without one the test firmware's serves.
  std::span<const uint8_t> store =
      holds_store(dispatcher.contents()) ? std::span<const uint8_t>() : platform.variable_store();
  std::vector<uint8_t> module = module_te();
  std::vector<uint8_t> boot = boot_block();
  capsule_machine::RunOptions machine = machine_options(time_limit);
  capsule_machine::ScenarioRun &run = state.machine_run;
  auto [user, user_base] = user_flash_of(dispatcher);
  capsule_machine::UserFlashPlace place;
  try {
    uint64_t own_base = capsule_machine::scenario_flash(loaded.scenario, module, boot, store).base;
    place = capsule_machine::place_user_flash(user.size(), user_base, own_base, false);
    const capsule_sim::ImageInfo &te = check_peims(options, dispatcher, place.relocated);
    run = capsule_machine::run_user_flash(loaded.scenario, user, user_base, module, boot, machine, store, false);
    run.flash.te_offset = static_cast<uint32_t>(place.base + (dispatcher.base() + te.offset - user_base) - run.flash.base);
  } catch (const std::invalid_argument &error) {
    throw BadInput{options.flash_file + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  capsule_tool::RunReport &report = state.report;
  report.source = loaded.source + ", dispatched from " + options.flash_file + ", on the emulated PC";
  std::optional<int> exit_status =
      report_machine_run(loaded, time_limit, platform, report, run, state.dispatch, machine);
  if (exit_status) return exit_status;
  if (report.dispatch == nullptr && !report.stopped && run.run.dispatched) {
    note_dispatch(run, loaded.source, platform, state.dispatch);
    report.dispatch = &state.dispatch;
  }
  if (report.dispatch != nullptr) {
    report.flash_name = options.flash_file + (dispatcher.contents().descriptor ? "'s BIOS region" : "") +
                        (place.relocated ? " laid below the test firmware's store and boot block, which take its own "
                                           "addresses,"
                                         : " beside the test firmware's store and boot block");
  }
  return std::nullopt;
}

}  // namespace capsule_handoff_sim
