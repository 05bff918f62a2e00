// Replays the checked-in seed corpus and every input that ever failed through the same
// checks, in an ordinary build: a failing property aborts with its number.
//
//   fuzz_replay FOLDER...        replay every input in the folders
//   fuzz_replay --emit INPUT     print the boot an input decodes to, as a simulator scenario
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "fuzz/boot_check.h"
#include "fuzz/boot_input.h"
#include "tools/scenario_json.h"

namespace {

std::vector<uint8_t> read_input(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--emit") == 0) {
    std::vector<uint8_t> bytes = read_input(argv[2]);
    std::cout << capsule_tool::scenario_to_json(capsule_fuzz::decode_boot(bytes.data(), bytes.size())).dump(2) << "\n";
    return 0;
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path folder = argv[i];
    if (!std::filesystem::is_directory(folder)) {
      std::cerr << "replay: " << folder << " is not a folder\n";
      return 2;
    }
    for (const auto &file : std::filesystem::directory_iterator(folder)) {
      if (!file.is_regular_file() || file.path().filename().string().front() == '.') continue;
      std::vector<uint8_t> bytes = read_input(file.path());
      capsule_fuzz::run_and_check_bytes(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::cout << "replayed " << replayed << " boots, every property held\n";
  return 0;
}
