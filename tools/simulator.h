// What the files of capsule-handoff-sim share: its options, the one way it refuses an input,
// what it read, what a run leaves for the report, and each mode's entry. main.cpp reads the
// command line and picks the mode; each mode has its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/run_model.h"
#include "pei/pei_services.h"
#include "qemu/machine_os_half.h"
#include "qemu/machine_scenario.h"
#include "report/capsule_notes.h"
#include "report/report.h"
#include "scenario/scenario.h"
#include "scenario/scenario_platform.h"
#include "sim/flash_dispatch.h"
#include "sim/pe_loader.h"
#include "sim/platform.h"

namespace capsule_handoff_sim {

inline constexpr int kExitError = 1;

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
  bool by_guid = false;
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
  std::string cut_in = "write";  // --cut-in: the first boot's write, or the request's deletion
  std::string store_file;
  std::string updates;  // --updates: how many updates --as-os runs one after another on one store
  bool json = false;
  bool emit_scenario = false;
};

// An input the simulator cannot use: one line, exit 2.
struct BadInput {
  std::string message;
};

// What was read, and what it says about itself before it is run.
struct Loaded {
  capsule_tool::Scenario scenario;
  std::string source;
  std::vector<capsule_tool::CapsuleNote> notes;
};

// What a run of the module leaves for the report: the report, and the records it points into.
struct RunState {
  capsule_tool::RunReport report;
  capsule_sim::RunTrace image_trace;
  capsule_sim::DispatchTrace dispatch;
  capsule_sim::RunTrace not_run;
  capsule_machine::ScenarioRun machine_run;
  capsule_machine::AsOsRun as_os_run;
  // With --as-os: what the first boot did, ahead of the report.
  std::string first_boot_text;
  std::optional<nlohmann::json> first_boot_json;
};

// The options and the scenario or capsule file (input.cpp).
std::vector<uint8_t> read_file(const std::string &path);
unsigned parse_time_limit(const std::string &text);
Loaded load(const Options &options);
// With --as-os the first boot stages the capsule itself; the host models the boot after it:
// the scenario becomes that boot's, and first_boot the first boot's, without memory or variable.
void stage_for_as_os(const Options &options, Loaded &loaded, capsule_tool::Scenario &first_boot,
                     std::vector<uint8_t> &capsule);
std::string notes_text(const std::vector<capsule_tool::CapsuleNote> &notes);
nlohmann::ordered_json notes_json(const std::vector<capsule_tool::CapsuleNote> &notes);

// With --flash and the built-in boot: the flash image's store serves "CapsuleUpdateData" when it
// holds one, the built-in list laid where it names; the source says which (flash_store_variable.cpp).
void take_variable_from_flash_store(const Options &options, const std::optional<capsule_sim::Dispatcher> &dispatcher,
                                    Loaded &loaded);

// The platform a run takes, and the report's start (run_setup.cpp).
void set_up_platform(const Options &options, const Loaded &loaded,
                     const std::optional<capsule_sim::Dispatcher> &dispatcher,
                     std::optional<capsule_tool::ScenarioPlatform> &platform);
void start_report(const Options &options, const Loaded &loaded, capsule_tool::ScenarioPlatform &platform,
                  bool image, capsule_tool::RunReport &report);

// A run of bytes in a 64-bit build, handed to the 32-bit simulator; returns only when there
// is nothing to hand (ia32_hand_off.cpp).
void hand_off_bytes_to_ia32(const Options &options, char **argv);

// --inspect (inspect_mode.cpp).
int inspect(const Options &options);

// --flash (flash_mode.cpp). Where the flash lies: as given, or ending at 4 GiB.
uint64_t flash_base(const Options &options, uint64_t size);
std::optional<capsule_sim::Dispatcher> load_flash(const Options &options);
void run_flash_dispatch(const Options &options, const Loaded &loaded, const capsule_sim::Dispatcher &dispatcher,
                        unsigned time_limit, char **argv, capsule_sim::Platform &platform, RunState &state);

// --image (image_mode.cpp): loaded before the platform takes its memory, and refused before any run.
void load_image(const Options &options, std::optional<capsule_sim::Pe32Image> &image, EFI_PEIM_ENTRY_POINT2 &entry);
void run_image(const Options &options, EFI_PEIM_ENTRY_POINT2 entry, const capsule_sim::Pe32Image &image,
               unsigned time_limit, capsule_sim::Platform &platform, RunState &state);

// The module built in, in this process (built_in_mode.cpp).
void run_built_in(capsule_sim::Platform &platform, RunState &state);

// --qemu (qemu_mode.cpp) and --qemu --as-os (as_os_mode.cpp), or in a build without the
// emulated PC a refusal (no_qemu_mode.cpp). Each gives the exit status when there is no report.
std::optional<int> run_on_qemu(const Options &options, const Loaded &loaded, unsigned time_limit,
                               capsule_tool::ScenarioPlatform &platform, RunState &state);
// In a batch's first pass, a plain run on the emulated PC (a scenario or a capsule, no store of
// its own, no flash, shim or update loop) asks for its boot before its host platform is set up:
// the boot needs nothing of it, and the second pass sets it up for the report (qemu_mode.cpp).
// Returns at once in any other run, and in a build without the emulated PC.
void ask_for_boot_first(const Options &options, const Loaded &loaded, unsigned time_limit);
// --qemu --flash (qemu_flash_mode.cpp): the user's flash beside the test firmware's.
std::optional<int> run_flash_on_qemu(const Options &options, const Loaded &loaded,
                                     const capsule_sim::Dispatcher &dispatcher, unsigned time_limit,
                                     capsule_tool::ScenarioPlatform &platform, RunState &state);
std::optional<int> run_as_os(const Options &options, const Loaded &loaded, const capsule_tool::Scenario &first_boot,
                             const std::vector<uint8_t> &capsule, unsigned time_limit, capsule_sim::Platform &platform,
                             RunState &state);

}  // namespace capsule_handoff_sim
