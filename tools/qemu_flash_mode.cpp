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

#include <algorithm>
#include <utility>
#include <variant>

namespace capsule_handoff_sim {
namespace {

// The PEIMs' TE images, each of which the emulated PC runs in place, where the flash lies at
// its own addresses, or relocated into RAM: a PEIM without one, or one that cannot run in
// place there, is refused before QEMU starts. Returns the module's file.
const capsule_sim::FileInfo &check_peims(const Options &options, const capsule_sim::Dispatcher &dispatcher,
                                         bool relocated) {
  const capsule_sim::FileInfo *module = nullptr;
  for (const capsule_sim::VolumeInfo &volume : dispatcher.contents().volumes) {
    for (const capsule_sim::FileInfo &file : volume.files) {
      if (!file.live || file.type != EFI_FV_FILETYPE_PEIM) continue;
      std::string which = "the PEIM " + capsule_sim::guid_text(file.name) + "'s";
      const capsule_sim::SectionInfo *te = file.section(EFI_SECTION_TE);
      if (te == nullptr || !te->image) {
        throw BadInput{options.flash_file + ": " + which + " file holds no TE image, which is what the emulated PC runs"};
      }
      const capsule_sim::ImageInfo &image = *te->image;
      uint64_t header = dispatcher.base() + image.offset;
      uint64_t needed = TeImageBaseFor(header, image.stripped_size);
      if (!relocated && (!image.sections_in_place || image.image_base != needed)) {
        throw BadInput{options.flash_file + ": " + which + " TE image at " + capsule_sim::hex32(header) +
                       " cannot run in place where it lies (ImageBase " + capsule_sim::hex32(image.image_base) +
                       ", needs " + capsule_sim::hex32(needed) +
                       "), and the emulated PC runs the PEIMs of a flash at its own addresses in place"};
      }
      if (capsule_sim::guids_equal(file.name, gCapsuleHandoffPeiFileGuid)) module = &file;
    }
  }
  return *module;  // load_flash refused a flash without the module's file
}

using capsule_machine::CalledPeim;
using capsule_machine::called_peims;

bool holds_store(const capsule_sim::FlashContents &contents) {
  for (const capsule_sim::VolumeInfo &volume : contents.volumes) {
    if (volume.store) return true;
  }
  return false;
}

// Where an instruction lies in the module's copy in RAM, ".text+0x97", as in the image in flash.
std::optional<std::string> copy_place(const capsule_sim::ImageInfo &te, uint64_t copy_base, uint64_t address) {
  if (address < copy_base) return std::nullopt;
  uint64_t rva = address - copy_base;
  for (const capsule_sim::ImageSectionInfo &section : te.sections) {
    if (rva < section.virtual_address || rva - section.virtual_address >= section.virtual_size) continue;
    return "the module's copy in RAM, " + section.name + "+" + capsule_sim::hex(rva - section.virtual_address);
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

// The dispatch as the host reads the flash the emulated PC booted, with each PEIM's run there:
// a PEIM the emulated PC did not call never had its dependency expression hold.
void note_dispatch(const capsule_machine::ScenarioRun &run, std::vector<CalledPeim> &calls, const std::string &source,
                   capsule_sim::Platform &platform, capsule_sim::DispatchTrace &dispatch) {
  try {
    capsule_sim::Dispatcher dispatcher(run.flash.image, run.flash.base, capsule_sim::PeimExecution::Registered);
    dispatch = dispatcher.dispatch(platform);  // no entry is registered: nothing runs on the host
  } catch (const std::exception &error) {
    throw BadInput{source + ": the flash built for the emulated PC: " + error.what()};
  }
  dispatch.execution = calls.front().called.relocated ? capsule_sim::PeimExecution::Relocated
                                                      : capsule_sim::PeimExecution::InPlace;
  dispatch.order.clear();
  for (capsule_sim::PeimDispatch &peim : dispatch.peims) {
    peim.outcome = capsule_sim::PeimOutcome::NeverSatisfied;
    peim.run.reset();
  }
  unsigned last_pass = 0;
  for (CalledPeim &call : calls) {
    auto peim = std::find_if(dispatch.peims.begin(), dispatch.peims.end(),
                             [&](const capsule_sim::PeimDispatch &p) { return p.address == call.called.file_address; });
    if (peim == dispatch.peims.end()) throw BadInput{source + ": the emulated PC called a PEIM the flash does not hold"};
    capsule_sim::PeimRun ran;
    ran.pass = call.called.pass;
    ran.execution = call.called.relocated ? capsule_sim::PeimExecution::Relocated : capsule_sim::PeimExecution::InPlace;
    ran.image_address = call.called.image_address;
    ran.image_base = call.called.image_base;
    if (call.run.dispatched) ran.entry = call.run.dispatched->entry_point;
    ran.result = call.run.result;
    ran.record = std::move(call.run.record);
    peim->satisfied = true;
    peim->absent.clear();
    peim->outcome = capsule_sim::PeimOutcome::Ran;
    peim->run = std::move(ran);
    dispatch.order.push_back(static_cast<size_t>(peim - dispatch.peims.begin()));
    last_pass = std::max(last_pass, call.called.pass);
  }
  // The dispatcher's last pass is the one that found nothing new to call.
  dispatch.passes = last_pass + 1;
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
  machine.store_file = options.store_file;
  capsule_machine::ScenarioRun &run = state.machine_run;
  auto [user, user_base] = user_flash_of(dispatcher);
  capsule_machine::UserFlashPlace place;
  uint64_t module_address = 0;  // of the module's file in the flash booted
  const capsule_sim::ImageInfo *module_te = nullptr;
  try {
    uint64_t own_base = capsule_machine::scenario_flash(loaded.scenario, module, boot, store).base;
    place = capsule_machine::place_user_flash(user.size(), user_base, own_base, false);
    const capsule_sim::FileInfo &module_file = check_peims(options, dispatcher, place.relocated);
    run = capsule_machine::run_user_flash(loaded.scenario, user, user_base, module, boot, machine, store, false);
    auto booted = [&](uint64_t offset) { return place.base + (dispatcher.base() + offset - user_base); };
    module_address = booted(module_file.offset);
    module_te = &*module_file.section(EFI_SECTION_TE)->image;
    run.flash.te_offset =
        static_cast<uint32_t>(booted(module_file.section(EFI_SECTION_TE)->image->offset) - run.flash.base);
  } catch (const std::invalid_argument &error) {
    throw BadInput{options.flash_file + ": cannot be run on the emulated PC: " + error.what()};
  } catch (const capsule_machine::RunError &error) {
    throw BadInput{std::string("--qemu: ") + error.what()};
  }
  capsule_tool::RunReport &report = state.report;
  report.source = loaded.source + ", dispatched from " + options.flash_file + ", on the emulated PC";
  // The module's run is the report's. A boot that called other PEIMs but not the module has
  // none to report: it ended in one of them, or the module's expression never held after them.
  std::vector<CalledPeim> calls = called_peims(run.machine);
  auto module_call = std::find_if(calls.begin(), calls.end(),
                                  [&](const CalledPeim &call) { return call.called.file_address == module_address; });
  if (module_call != calls.end()) {
    run.run = module_call->run;
  } else if (!calls.empty()) {
    run.run = {};
    run.run.problem = run.machine.outcome == capsule_machine::Outcome::finished
                          ? "the module was not called after the other PEIMs, and a module never dispatched is "
                            "reported only from a flash whose one PEIM it is"
                          : "the boot ended in the PEIM at " + capsule_sim::hex32(calls.back().called.file_address) +
                                ", before the module was called";
  }
  std::optional<int> exit_status =
      report_machine_run(loaded, time_limit, platform, report, run, state.dispatch, machine);
  if (exit_status) return exit_status;
  if (report.fault_instruction && module_call != calls.end() && module_call->called.relocated) {
    if (auto place = copy_place(*module_te, module_call->called.image_base, report.fault_instruction->address)) {
      report.fault_instruction->place = *place;
    }
  }
  if (report.dispatch == nullptr && !report.stopped && run.run.dispatched && !calls.empty()) {
    note_dispatch(run, calls, loaded.source, platform, state.dispatch);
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
