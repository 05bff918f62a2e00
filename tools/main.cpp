// capsule-handoff-sim: runs the capsule hand-off module once on the host platform, from a
// scenario file, a capsule file or the embedded default, built in or dispatched from a
// flash image, and reports what it did; or lists what a flash file holds. This file reads
// the command line and picks the mode.
#include <iostream>

#include "scenario/scenario_json.h"
#include "tools/command_line.h"
#include "tools/qemu_batch.h"
#include "tools/simulator.h"

namespace {

using capsule_handoff_sim::BadInput;
using capsule_handoff_sim::Options;
using capsule_tool::kExitUsage;

}  // namespace

namespace capsule_handoff_sim {
namespace {

// The report in words or JSON; the exit status says whether the module failed.
int print_report(const Options &options, const Loaded &loaded, const RunState &state) {
  const capsule_tool::RunReport &report = state.report;
  if (options.json) {
    auto json = capsule_tool::json_report(report);
    if (!options.capsule_file.empty()) json["capsule_notes"] = notes_json(loaded.notes);
    if (state.first_boot_json) json["first_boot"] = *state.first_boot_json;
    std::cout << json.dump(2) << "\n";
  } else {
    std::cout << notes_text(loaded.notes) << state.first_boot_text << capsule_tool::text_report(report);
  }
  bool error = report.stopped || !report.result.status || EFI_ERROR(*report.result.status);
  return error ? kExitError : 0;
}

}  // namespace

// Picks the mode the options ask for; each mode has its file. Inputs are read and refused in
// the same order whatever the mode: the options, the scenario or capsule, the flash, the image.
int run(const Options &options, char **argv) {
  if (!options.inspect_file.empty()) return inspect(options);
  hand_off_bytes_to_ia32(options, argv);
  if (!options.flash_base.empty() && options.flash_file.empty()) {
    throw BadInput{"--flash-base requires --flash or --inspect (see --help)"};
  }
  unsigned time_limit = parse_time_limit(options.time_limit);
  bool confined_dispatch = !options.flash_file.empty() && capsule_sim::kRunsIa32 && !options.by_guid;
  if (options.time_limit_given && options.image_file.empty() && !options.qemu && !confined_dispatch) {
    throw BadInput{"--time-limit: only a run of the image (--image), a dispatch from flash in the 32-bit build "
                   "(--flash) or a run on the emulated PC (--qemu) has a time limit"};
  }
  Loaded loaded = load(options);
  capsule_tool::Scenario first_boot;
  std::vector<uint8_t> os_capsule;
  stage_for_as_os(options, loaded, first_boot, os_capsule);
  if (options.emit_scenario) {
    std::cout << capsule_tool::scenario_to_json(loaded.scenario).dump(2) << "\n";
    return 0;
  }
  std::optional<capsule_sim::Dispatcher> dispatcher = load_flash(options);
  take_variable_from_flash_store(options, dispatcher, loaded);
  std::optional<capsule_sim::Pe32Image> image;
  EFI_PEIM_ENTRY_POINT2 entry = nullptr;
  load_image(options, image, entry);
  ask_for_boot_first(options, loaded, time_limit);
  std::optional<capsule_tool::ScenarioPlatform> platform;
  set_up_platform(options, loaded, dispatcher, platform);
  // The image, and in the 32-bit build a dispatch from flash, run in a confined child or on
  // the emulated PC; the built-in module, and a dispatch of host entries, in this process.
  RunState state;
  start_report(options, loaded, *platform, image.has_value(), state.report);
  std::optional<int> exit_status;
  if (options.qemu && options.as_os) {
    exit_status = run_as_os(options, loaded, first_boot, os_capsule, time_limit, *platform, state);
  } else if (options.qemu && dispatcher) {
    exit_status = run_flash_on_qemu(options, loaded, *dispatcher, time_limit, *platform, state);
  } else if (options.qemu) {
    exit_status = run_on_qemu(options, loaded, time_limit, *platform, state);
  } else if (dispatcher) {
    run_flash_dispatch(options, loaded, *dispatcher, time_limit, argv, *platform, state);
  } else if (image) {
    run_image(options, entry, *image, time_limit, *platform, state);
  } else {
    run_built_in(*platform, state);
  }
  if (exit_status) return *exit_status;
  return print_report(options, loaded, state);
}

}  // namespace capsule_handoff_sim

namespace {

int simulate(int argc, char **argv) {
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
                                   "With --as-os: end the first boot after its K-th byte program or block erase of "
                                   "the store (0: before the first), as --cut-by says")
                        ->needs(as_os);
  app.add_option("--store", options.store_file,
                 "With --qemu: the emulated PC's writable flash unit (the store's 64 KiB; with --flash, the flash "
                 "from its base up to the store's end) is read from FILE at the start if it exists, and written back "
                 "after the run, so that a series of runs, updates and cuts included, runs on one store")
      ->needs(qemu);
  app.add_option("--updates", options.updates,
                 "With --as-os: run N updates one after another on one store (with --store, the file's), each "
                 "written, handed over and taken up, a count of them on standard error as they go; the report is "
                 "the last one's (1 to 100000, default 1)")
      ->needs(as_os)
      ->excludes(cut_after);
  app.add_option("--cut-by", options.cut_by,
                 "How --cut-after ends the first boot: power (isa-debug-exit; the next boot is a new QEMU process on "
                 "the same flash, RAM lost) or warm-reset (port 0xCF9; RAM and the warm-reset marker kept); default "
                 "power")
      ->needs(cut_after);
  app.add_option("--cut-in", options.cut_in,
                 "What --cut-after counts: write (the first boot's write of the update variable) or deletion (the "
                 "deletion of the request after the boot that took it up: the write completes, the module runs, and "
                 "the cut falls in that boot); default write")
      ->needs(cut_after);
  auto *flash = app.add_option("--flash", options.flash_file,
                               "Dispatch the module from this flash image (Flash.fd): its TE image itself, in place from "
                               "read-only flash, in the 32-bit simulator (a 64-bit build hands the run to it), or with "
                               "--qemu on the emulated PC beside its test firmware; its variable store serves the "
                               "variables the scenario does not give");
  app.add_option("--flash-base", options.flash_base,
                 "Where the flash image (of --flash or --inspect) lies (default: it ends at 4 GiB)");
  auto *by_guid = app.add_flag("--by-guid", options.by_guid,
                               "With --flash: call the module built into the simulator for the module's PEIM file, by its "
                               "file GUID, instead of running the image's own code")
                      ->needs(flash);
  app.add_flag("--shadow", options.shadow,
               "Copy the TE image into RAM and relocate it before its entry is called, as a Foundation that "
               "shadows PEIMs once memory is installed; 32-bit build only")
      ->needs(flash)
      ->excludes(by_guid);
  app.add_option("--inspect", options.inspect_file,
                                 "List what a flash image, firmware volume, FFS file, TE or PE32 image or variable "
                                 "store holds, in the PI standard's names, and run nothing")
                      ->excludes(scenario)
                      ->excludes(capsule)
                      ->excludes(flash);
  flash->excludes(image);
  qemu->excludes(by_guid);
  qemu->excludes("--shadow");
  auto *json = app.add_flag("--json", options.json, "Print the report, or the --inspect listing, as one JSON object");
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
    return capsule_handoff_sim::run(options, argv);
  } catch (const BadInput &bad) {
    capsule_tool::print_bad_input(app.get_name(), bad.message);
    return kExitUsage;
  }
}

}  // namespace

// --batch LIST, which the suite runner uses, takes many runs at once (tools/qemu_batch.h).
int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--batch") {
    return capsule_handoff_sim::run_batch_list(argv[0], argv[2], simulate);
  }
  return simulate(argc, argv);
}
