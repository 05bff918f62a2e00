// A folder that holds nothing, or a path that is not a folder, is a mistake in how the
// replay was asked for: it fails, rather than report that every property held.
#include "fuzz/replay_main.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "tools/command_line.h"
#include "tools/input_file.h"
#include "scenario/scenario_json.h"

namespace capsule_fuzz {
namespace {

namespace fs = std::filesystem;

struct BadPath {
  std::string message;
};

// The inputs of one folder, in name order so that a run is the same on every machine.
std::vector<fs::path> inputs_in(const std::string &folder) {
  std::error_code error;
  fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) throw BadPath{folder + ": no such folder"};
  if (!fs::is_directory(status)) throw BadPath{folder + ": a file, not a folder of inputs"};
  std::vector<fs::path> inputs;
  for (const auto &entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
    inputs.push_back(entry.path());
  }
  if (error) throw BadPath{folder + ": cannot be listed: " + error.message()};
  if (inputs.empty()) throw BadPath{folder + ": holds no input to replay"};
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::vector<uint8_t> read_input(const std::string &path) {
  try {
    return capsule_tool::read_input_file(path);
  } catch (const capsule_tool::InputFileError &error) {
    throw BadPath{error.what()};
  }
}

int replay(const ReplayTarget &target, const std::vector<std::string> &folders) {
  if (folders.empty()) throw BadPath{"nothing to replay: name one or more folders of inputs (see --help)"};
  // Every folder is looked at before anything runs, so a mistyped one is told at once.
  std::vector<std::vector<fs::path>> inputs;
  for (const std::string &folder : folders) inputs.push_back(inputs_in(folder));
  size_t replayed = 0;
  for (const auto &folder : inputs) {
    for (const fs::path &path : folder) {
      std::vector<uint8_t> bytes = read_input(path.string());
      target.check(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::cout << "replayed " << replayed << " " << target.inputs << " from " << folders.size()
            << (folders.size() == 1 ? " folder" : " folders") << ", every property held\n";
  return 0;
}

int emit(const ReplayTarget &target, const std::string &path) {
  std::vector<uint8_t> bytes = read_input(path);
  std::cout << capsule_tool::scenario_to_json(target.decode(bytes.data(), bytes.size())).dump(2) << "\n";
  return 0;
}

}  // namespace

int replay_main(const ReplayTarget &target, int argc, char **argv) {
  CLI::App app{target.description, target.program};
  std::vector<std::string> folders;
  std::string emit_input;
  auto *folder_option = app.add_option("FOLDER", folders, "Folders of inputs: every file in each is replayed");
  CLI::Option *emit_option = nullptr;
  if (target.decode != nullptr) {
    emit_option = app.add_option("--emit", emit_input,
                                 "Print the boot that INPUT decodes to, as a scenario for capsule-handoff-sim")
                      ->excludes(folder_option);
  }
  app.footer(
      "Exit status: 0 when every input held every property, 2 for a bad path or nothing to replay; a failing "
      "property aborts.");
  if (auto exit_status = capsule_tool::parse_command_line(app, argc, argv)) return *exit_status;
  try {
    if (emit_option != nullptr && emit_option->count() > 0) return emit(target, emit_input);
    return replay(target, folders);
  } catch (const BadPath &bad) {
    capsule_tool::print_bad_input(target.program, bad.message);
    return capsule_tool::kExitUsage;
  }
}

}  // namespace capsule_fuzz
