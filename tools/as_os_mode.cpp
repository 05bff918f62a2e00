// capsule-handoff-sim --qemu --as-os: the whole update loop on the emulated PC. The first boot
// plays the operating system: it stages the capsule file and writes the update variable into
// the store's flash unit; the module runs on the boot after it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "flash/variable_store_writer.h"
#include "qemu/handed_over_content.h"
#include "qemu/scratch_files.h"
#include "records/capsule_update_variable.h"
#include "report/names.h"
#include "scenario/handoff_calls.h"
#include "scenario/messages.h"
#include "scenario/numbers.h"
#include "tools/qemu_mode.h"

namespace capsule_handoff_sim {
namespace {

// --store: the unit as a run left it, for the next run to start from.
void write_store_file(const std::string &path, const std::vector<uint8_t> &unit) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(unit.data()), static_cast<std::streamsize>(unit.size()));
  if (!out.flush()) throw BadInput{"--store " + path + ": cannot be written"};
}

// --store: the unit a run starts from, when the file exists; nothing when it does not.
std::optional<std::vector<uint8_t>> read_store_file(const std::string &path) {
  std::error_code error;
  if (path.empty() || !std::filesystem::exists(path, error)) return std::nullopt;
  std::vector<uint8_t> unit = read_file(path);
  if (unit.size() != flash::volume_granule) {
    throw BadInput{"--store " + path + ": " + std::to_string(unit.size()) + " bytes, not the " +
                   std::to_string(flash::volume_granule) + " bytes of the emulated PC's store unit"};
  }
  return unit;
}

constexpr uint64_t kMostUpdates = 100000;

// A series of updates says how far it has got on standard error: on a terminal one line
// rewritten in place, elsewhere a line an update; nothing for a single update.
class UpdateCount {
 public:
  explicit UpdateCount(uint32_t total) : total_(total), terminal_(isatty(STDERR_FILENO) == 1) {}
  void done(uint32_t update) {
    if (total_ == 1) return;
    std::cerr << (terminal_ ? "\r" : "") << "capsule-handoff-sim: update " << update << " of " << total_ << " done"
              << (terminal_ && update < total_ ? "" : "\n") << std::flush;
  }
  // Before a line of its own on standard error, so that it does not run on after the count.
  void interrupted() {
    if (terminal_ && total_ > 1) std::cerr << "\n";
  }
  void stopped(uint32_t update) {
    if (total_ == 1) return;
    std::cerr << (terminal_ && update > 1 ? "\n" : "") << "capsule-handoff-sim: update " << update << " of "
              << total_ << " did not complete; the report is of it\n";
  }

 private:
  uint32_t total_;
  bool terminal_;
};

// Where the emulated PC's RAM lies for the run, so that what the hand-off got can be read
// after it: a directory of its own, removed with what is in it.
capsule_machine::ScratchDirectory memory_directory() {
  try {
    return capsule_machine::ScratchDirectory("capsule-handoff-ram");
  } catch (const capsule_machine::RunError &) {
    throw BadInput{"--as-os: no directory for the emulated PC's memory"};
  }
}

// The whole loop: the first boot plays the operating system and writes the update variable
// into the store's unit; the module runs on the boot after it. The first boot is the
// harness's: anything but a variable written is exit 2.
std::optional<int> run_as_os_on_machine(const Loaded &loaded, const capsule_tool::Scenario &first_boot,
                                        const std::vector<uint8_t> &capsule, const capsule_machine::AsOsOptions &as_os,
                                        const std::string &store_file, unsigned time_limit,
                                        capsule_sim::Platform &platform, capsule_tool::RunReport &report,
                                        capsule_machine::AsOsRun &loop, capsule_machine::ScenarioRun &run,
                                        capsule_sim::DispatchTrace &dispatch, const std::string &memory_file) {
  capsule_machine::RunOptions options = machine_options(time_limit);
  options.memory_file = memory_file;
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
  if (!store_file.empty()) write_store_file(store_file, loop.units.store);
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

// The capsule as HandleCapsule received it beside the file: the proof that the content came
// through whole.
std::string handed_over_text(const std::optional<capsule_machine::HandedOverContent> &content) {
  if (!content) return "";
  std::string text = "  HandleCapsule received " + capsule_sim::hex32(content->address) + ": ";
  if (!content->image_size) return text + "no capsule header readable there\n";
  text += "its CapsuleImageSize " + std::to_string(*content->image_size) + " bytes";
  if (!content->digest) return text + ", not all of them readable there\n";
  return text + ", SHA-256 " + capsule_machine::sha256_text(*content->digest) + "\n  the capsule file's SHA-256 " +
         capsule_machine::sha256_text(content->file_digest) +
         (content->equal() ? ": equal, the content handed over is the file's\n"
                           : ": different, the content handed over is not the file's\n");
}

std::string programs_text(uint32_t programs) {
  return std::to_string(programs) + (programs == 1 ? " byte program" : " byte programs");
}

// How the platform chose a boot's mode, from the marker and the store.
std::string boot_mode_text(const std::optional<capsule_sim::BootModeChosen> &chosen) {
  if (!chosen) return "";
  auto mode_name = capsule_tool::boot_mode_name(chosen->boot_mode);
  return "  boot mode chosen: " + capsule_sim::hex(chosen->boot_mode) +
         (mode_name ? " (" + std::string(*mode_name) + ")" : std::string()) + ": " +
         (!chosen->marker_found ? std::string("no warm-reset marker (RAM did not survive") +
                                      (chosen->variable_found ? "; the store's variable names a list that is gone)" : ")")
          : chosen->variable_found ? "the warm-reset marker and \"CapsuleUpdateData\" both found"
                                   : "the warm-reset marker found, but no \"CapsuleUpdateData\" in the store") +
         "\n";
}

// A cut in the request's deletion: what it left, and what the boot after it did with that.
std::string deletion_cut_text(const capsule_machine::AsOsRun &loop) {
  const capsule_machine::AfterDeletionCut &after = *loop.after_deletion_cut;
  bool warm = loop.cut->cut_by == MACHINE_CUT_WARM_RESET;
  std::string text = "  after the module, the platform's later phase began deleting \"CapsuleUpdateData\"; after " +
                     programs_text(loop.cut->programs) + " " +
                     (warm ? "it reset through port 0xCF9 (RAM kept)" : "the power was cut (RAM lost)") + ": the cut left " +
                     (after.request_left ? "the request in the store" : "no request in the store") + "\n";
  text += std::string("Boot after the cut (") + (warm ? "after the warm reset" : "a new QEMU process on the same flash") +
          "):\n" + boot_mode_text(after.run.boot_mode_chosen);
  if (!capsule_tool::handoffs(after.run.record).empty()) {
    text += "  the same capsule handed over again, RAM having kept it";
    if (after.request_deleted && after.request_deleted->status == VariableWritten) {
      text += ", then \"CapsuleUpdateData\" deleted in " + programs_text(after.request_deleted->programs) +
              ": the take-up the cut broke, completed";
    }
    return text + "\n";
  }
  if (!after.request_left) {
    return text + "  nothing handed over: no request left" +
           (warm ? " (and the boot did not map again the pages HandleCapsule received before the cut)" : "") + "\n";
  }
  return text + "  nothing handed over: the capsule was lost with RAM; the request stays in the store, naming a list "
                "that is gone, until the next update's write replaces it\n";
}

// What the first boot staged and wrote, and the store's records after the write.
std::string first_boot_text(const capsule_machine::AsOsRun &loop,
                            const std::optional<capsule_machine::HandedOverContent> &content) {
  const capsule_machine::Staged &staged = *loop.staged;
  bool deletion_cut = loop.after_deletion_cut.has_value();
  std::string text = "First boot (the operating system's half):\n  staged the capsule (" +
                     std::to_string(staged.capsule_size) + " bytes) in " + std::to_string(staged.data_blocks) +
                     (staged.data_blocks == 1 ? " data block" : " data blocks") + ", its descriptor list at " +
                     capsule_sim::hex32(staged.list_address) + " in " + std::to_string(staged.arrays) +
                     (staged.arrays == 1 ? " array" : " arrays chained by continuation entries") + "\n";
  if (staged.data_blocks > 1) {
    text += "  the capsule spans " + std::to_string(staged.data_blocks) +
            " data blocks: the module takes up only a capsule in one data block and leaves this one alone\n";
  }
  if (loop.cut && !deletion_cut) {
    text += "  left the warm-reset marker and began writing \"CapsuleUpdateData\" = " +
            capsule_sim::hex(staged.list_address) + " into the store's flash unit; after " +
            std::to_string(loop.cut->programs) + " byte programs " +
            (loop.cut->cut_by == MACHINE_CUT_WARM_RESET ? "it reset through port 0xCF9 (RAM and the marker kept)"
                                                         : "the power was cut (the next boot is a new QEMU process, RAM lost)") +
            "\n  the store as the cut left it:\n";
  } else {
    text += "  wrote \"CapsuleUpdateData\" = " + capsule_sim::hex(staged.list_address) +
            " into the store's flash unit in " + std::to_string(loop.write->programs) + " byte programs" +
            (loop.write->erases != 0 ? " and " + std::to_string(loop.write->erases) + " block erases" : std::string()) +
            (loop.write->reclaimed ? " (the store reclaimed into the unit's other region)" : "") +
            ", left the warm-reset marker and reset through port 0xCF9\n  the store as the run left it:\n";
  }
  for (const capsule_machine::StoreRecord &record : capsule_machine::store_records(loop.units.store).value_or(
           std::vector<capsule_machine::StoreRecord>{})) {
    text += "    " + capsule_sim::hex32(record.offset) + "  \"" + ascii(record.name) + "\" of " +
            capsule_sim::guid_text(record.vendor) + ", " + std::to_string(record.data_size) + " bytes, " +
            capsule_machine::variable_state_text(record.state) + "\n";
  }
  bool power_cut = loop.after_power_cut.has_value() && !deletion_cut;
  text += std::string("Second boot (") + (power_cut ? "a new QEMU process on the same flash" : "after the warm reset") + "):\n";
  text += boot_mode_text(loop.run.boot_mode_chosen);
  // The capsule proven where it was handed over: before the cut, or again in the boot after it.
  if (deletion_cut) {
    bool again = !capsule_tool::handoffs(loop.after_deletion_cut->run.record).empty();
    return text + (again ? "" : handed_over_text(content)) + deletion_cut_text(loop) +
           (again ? handed_over_text(content) : "") + "\n";
  }
  if (const auto &deleted = loop.request_deleted) {
    text += "  after the module, the platform's later phase took the request up: \"CapsuleUpdateData\" " +
            std::string(deleted->status == VariableWritten
                            ? "deleted from the store in " + programs_text(deleted->programs) +
                                  ", so a later warm reset is an ordinary boot"
                            : std::string("not deleted: ") +
                                  VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(deleted->status))) +
            "\n";
  }
  return text + handed_over_text(content) + "\n";
}

nlohmann::json handed_over_json(const std::optional<capsule_machine::HandedOverContent> &content) {
  if (!content) return nullptr;
  return {{"address", capsule_sim::hex32(content->address)},
          {"capsule_image_size", content->image_size ? nlohmann::json(capsule_sim::hex32(*content->image_size))
                                                     : nlohmann::json(nullptr)},
          {"sha256", content->digest ? nlohmann::json(capsule_machine::sha256_text(*content->digest))
                                     : nlohmann::json(nullptr)},
          {"file_sha256", capsule_machine::sha256_text(content->file_digest)},
          {"equal", content->equal()}};
}

// The cut: where it fell; for one in the deletion, what it left and what the boot after it did.
nlohmann::json cut_json(const capsule_machine::AsOsRun &loop) {
  if (!loop.cut) return nullptr;
  nlohmann::json cut = {{"programs", loop.cut->programs},
                        {"by", loop.cut->cut_by == MACHINE_CUT_WARM_RESET ? "warm-reset" : "power"},
                        {"in", loop.after_deletion_cut ? "deletion" : "write"},
                        {"request_left", nullptr},
                        {"next_boot", nullptr}};
  if (const auto &after = loop.after_deletion_cut) {
    cut["request_left"] = after->request_left;
    const auto &chosen = after->run.boot_mode_chosen;
    cut["next_boot"] = {
        {"new_process", loop.after_power_cut.has_value()},
        {"boot_mode", chosen ? nlohmann::json(capsule_sim::hex32(chosen->boot_mode)) : nlohmann::json(nullptr)},
        {"handed_over_again", !capsule_tool::handoffs(after->run.record).empty()},
        {"request_deleted", after->request_deleted && after->request_deleted->status == VariableWritten}};
  }
  return cut;
}

nlohmann::json first_boot_json(const capsule_machine::AsOsRun &loop,
                               const std::optional<capsule_machine::HandedOverContent> &content) {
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
          {"erases", loop.write ? loop.write->erases : 0},
          {"reclaimed", loop.write ? loop.write->reclaimed : false},
          {"cut", cut_json(loop)},
          {"store", store},
          {"request_deleted",
           loop.request_deleted
               ? nlohmann::json{{"status", VariableWriteStatusText(static_cast<VARIABLE_WRITE_STATUS>(
                                               loop.request_deleted->status))},
                                {"programs", loop.request_deleted->programs}}
               : nlohmann::json(nullptr)},
          {"handed_over", handed_over_json(content)},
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
  capsule_machine::AsOsOptions as_os{options.scattered, std::nullopt, capsule_machine::CutBy::power, std::nullopt, true};
  if (!options.cut_after.empty()) {
    std::string problem;
    auto cut = capsule_tool::parse_number(options.cut_after, 0xFFFFFFFE, problem);
    if (!cut) throw BadInput{"--cut-after: " + problem};
    as_os.cut_after = static_cast<uint32_t>(*cut);
  }
  if (options.cut_in == "deletion") {
    as_os.cut_in_deletion = true;
  } else if (options.cut_in != "write") {
    throw BadInput{"--cut-in: " + capsule_tool::in_quotes(options.cut_in) + " is not write or deletion"};
  }
  if (options.cut_by == "warm-reset") {
    as_os.cut_by = capsule_machine::CutBy::warm_reset;
  } else if (options.cut_by != "power") {
    throw BadInput{"--cut-by: " + capsule_tool::in_quotes(options.cut_by) + " is not power or warm-reset"};
  }
  uint32_t updates = 1;
  if (!options.updates.empty()) {
    std::string problem;
    auto count = capsule_tool::parse_number(options.updates, kMostUpdates, problem);
    if (!count || *count == 0) throw BadInput{"--updates: " + (count ? "0 updates: give 1 to 100000" : problem)};
    updates = static_cast<uint32_t>(*count);
  }
  as_os.store_unit = read_store_file(options.store_file);
  const capsule_machine::ScratchDirectory memory = memory_directory();
  UpdateCount count(updates);
  for (uint32_t update = 1; update <= updates; ++update) {
    if (update > 1) as_os.store_unit = state.as_os_run.units.store;  // the store the last update left
    std::optional<int> exit_status;
    try {
      exit_status = run_as_os_on_machine(loaded, first_boot, capsule, as_os, options.store_file, time_limit, platform,
                                         state.report, state.as_os_run, state.machine_run, state.dispatch,
                                         memory.file("ram.bin"));
    } catch (const BadInput &bad) {
      if (updates == 1) throw;
      count.interrupted();
      throw BadInput{"update " + std::to_string(update) + " of " + std::to_string(updates) + ": " + bad.message};
    }
    if (exit_status) {
      count.stopped(update);
      return exit_status;
    }
    count.done(update);
  }
  std::optional<capsule_machine::HandedOverContent> content;
  try {
    // After a warm reset that cut the deletion, RAM holds the last boot's mapping: a hand-off it
    // made again is the one whose bytes can be read.
    const capsule_machine::AsOsRun &loop = state.as_os_run;
    bool again = loop.after_deletion_cut && !loop.after_power_cut &&
                 !capsule_tool::handoffs(loop.after_deletion_cut->run.record).empty();
    content = capsule_machine::handed_over_content(again ? loop.after_deletion_cut->run.record : loop.run.record,
                                                   memory.file("ram.bin"), capsule);
  } catch (const std::runtime_error &error) {
    throw BadInput{std::string("--as-os: ") + error.what()};
  }
  state.first_boot_text = first_boot_text(state.as_os_run, content);
  state.first_boot_json = first_boot_json(state.as_os_run, content);
  return std::nullopt;
}

}  // namespace capsule_handoff_sim
