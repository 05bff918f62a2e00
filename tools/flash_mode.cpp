// capsule-handoff-sim --flash: the module dispatched from a flash image by the Foundation's
// dispatcher: in the 32-bit build its TE image in place or relocated, in a confined child;
// with --by-guid its PEIM file by GUID to the module built in.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "capsule_handoff/capsule_handoff.h"
#include "records/capsule_handoff_file.h"
#include "records/variable_shim_file.h"
#include "records/ffs.h"
#include "scenario/numbers.h"
#include "sim/guid_and_hex.h"
#include "tools/image_run.h"
#include "tools/simulator.h"
#include "variable_shim/variable_shim.h"

namespace capsule_handoff_sim {
namespace {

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

// The boot mode the last PEIM that ran left, or the one the dispatch began with.
EFI_BOOT_MODE boot_mode_after(const capsule_sim::DispatchTrace &dispatch, EFI_BOOT_MODE at_start) {
  if (dispatch.order.empty()) return at_start;
  return dispatch.peims[dispatch.order.back()].run->record.boot_mode;
}

// A TE image from flash is run only confined, in the 32-bit build; registered host entries
// (--by-guid) are called here.
void dispatch_from_flash(const capsule_sim::Dispatcher &dispatcher, unsigned time_limit,
                         capsule_sim::Platform &platform, capsule_tool::RunReport &report,
                         capsule_sim::DispatchTrace &dispatch) {
  if (dispatcher.runs_images()) {
    capsule_tool::run_dispatch_confined(platform, dispatcher, time_limit, report, dispatch);
  } else {
    dispatch = dispatcher.dispatch(platform);
  }
}

}  // namespace

// Where the flash lies: as given, or so that it ends at 4 GiB (a whole chip's image: so that
// its BIOS region does).
uint64_t flash_base(const Options &options, uint64_t size) {
  if (options.flash_base.empty()) return capsule_sim::flash_base_ending_at_4gib(size);
  std::string problem;
  auto base = capsule_tool::parse_number(options.flash_base, 0xFFFFFFFF, problem);
  if (!base) throw BadInput{"--flash-base: " + problem};
  return *base;
}

// The flash image read and checked whole, before the platform is set up.
std::optional<capsule_sim::Dispatcher> load_flash(const Options &options) {
  if (options.flash_file.empty()) return std::nullopt;
  std::vector<uint8_t> bytes = read_file(options.flash_file);
  uint64_t mapped = bytes.size();
  try {
    if (options.flash_base.empty()) mapped = capsule_sim::flash_mapped_size(capsule_sim::read_flash_contents(bytes));
  } catch (const capsule_sim::FlashInputError &error) {
    throw BadInput{options.flash_file + ": " + error.what()};
  }
  uint64_t base = flash_base(options, mapped);
  capsule_sim::PeimExecution execution = options.by_guid || !capsule_sim::kRunsIa32
                                             ? capsule_sim::PeimExecution::Registered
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
  if (!capsule_sim::kRunsIa32 && !options.by_guid && !options.qemu) {
    throw BadInput{options.flash_file +
                   ": its PEIMs' code cannot run in this build, which has no 32-bit simulator (the default preset "
                   "builds one), so nothing is run; --by-guid calls the module built in for the module's file"};
  }
  // Asked for by name: the module's file runs the module built in, not the image's code, and
  // the variable shim's file the shim built in.
  if (options.by_guid) {
    dispatcher->register_entry(gCapsuleHandoffPeiFileGuid, CapsuleHandoffPeimEntry);
    dispatcher->register_entry(gVariableShimPeiFileGuid, VariableShimPeimEntry);
  }
  return dispatcher;
}

void run_flash_dispatch(const Options &options, const Loaded &loaded, const capsule_sim::Dispatcher &dispatcher,
                        unsigned time_limit, char **argv, capsule_sim::Platform &platform, RunState &state) {
  capsule_tool::RunReport &report = state.report;
  capsule_sim::DispatchTrace &dispatch = state.dispatch;
  report.source += ", dispatched from " + options.flash_file;
  if (options.by_guid) report.source += " by its file GUID to the module built in (--by-guid), not the image's code";
  if (options.shadow) check_shadow_room(dispatcher.contents(), platform.layout(), options.flash_file);
  try {
    dispatch_from_flash(dispatcher, time_limit, platform, report, dispatch);
  } catch (const capsule_sim::PageInUse &error) {
    start_afresh(argv);
    throw BadInput{loaded.source + ": cannot be set up: " + error.what()};
  } catch (const capsule_sim::FlashNotMappable &error) {
    throw BadInput{options.flash_file + ": " + error.what()};
  } catch (const capsule_sim::ConfinementError &error) {
    throw BadInput{options.flash_file + ": cannot be dispatched confined, so it is not run: " + error.what()};
  } catch (const std::runtime_error &error) {
    throw BadInput{loaded.source + ": cannot be set up: " + error.what()};
  }
  // A stopped dispatch keeps what the parent knows of it: the flash and each PEIM, outcome not known.
  report.dispatch = &dispatch;
  report.flash_name = options.flash_file;
  if (!report.stopped) {
    const capsule_sim::PeimDispatch *module = dispatch.find(gCapsuleHandoffPeiFileGuid);
    state.not_run.boot_mode = boot_mode_after(dispatch, platform.boot_mode());
    report.record = module->run ? &module->run->record : &state.not_run;
    if (module->run) report.result = module->run->result;
    // The instruction a confined PEIM faulted at, named where it lies in the flash (or in a
    // shadowed copy), as an image's is named in the image.
    if (dispatcher.runs_images() && report.result.fault_instruction) {
      report.fault_instruction =
          capsule_tool::dispatch_place(*report.result.fault_instruction, dispatch, platform.layout());
    }
  }
}

}  // namespace capsule_handoff_sim
