// suite-run: the suite runner on a folder of scenarios, the project's own or a user's, in the
// ways asked, several at a time; per way what ran, what could not be placed and why, the
// deepest stack, and every difference by the scenario's name and the first field that
// differs. A scenario with expected results beside it (SCENARIO.expect.json) is held to them
// on the host and in every way. Exit 0 without a difference, 1 with one, 2 for a bad input.
//
//   suite-run SIMULATOR FOLDER [--ways WAY,...] [--image PE32] [--boot-block FILE]
//             [--capsule-cases] [--at-a-time N] [--verbose]
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "suite_runner.h"
#include "suite_ways.h"
#if defined(CAPSULE_SUITE_MACHINE)
#include "suite_machine_way.h"
#endif

namespace {

using namespace capsule_suite;

// Thrown for input that cannot be used, such as an unreadable file, an unknown way or an empty
// folder. The handler at the end of main turns it into one line on standard error and exit status
// 2, after removing the scratch folder.
struct BadInput {
  std::string what;
};

// Reads the file whole, in binary mode so that no byte is translated. The option's name goes into
// the message to show which argument was wrong. An empty file is no error here: it gives an empty
// vector.
std::vector<uint8_t> read_file(const std::string &path, const char *option) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw BadInput{path + ": cannot be read (" + option + ")"};
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Options {
  std::string simulator;
  std::string folder;
  std::vector<std::string> ways = {"host-guarded"};
  std::string image;
  std::string boot_block;
  bool capsule_cases = false;
  unsigned at_a_time = 4;
  bool verbose = false;
};

// Prepares the ways in the order they were named; a name given twice gives two ways. A bad name
// throws before any scenario is run, though files for the names before it may already lie in the
// scratch folder.
std::vector<Way> ways_of(const Options &options, const fs::path &scratch) {
  // Serves as a check as well as a read: the image way drops the bytes and hands on the path, so
  // that a missing or unreadable image is refused here and not by each run.
  auto need_image = [&](const std::string &way) {
    if (options.image.empty()) throw BadInput{"--ways " + way + " needs --image (the module's PE32)"};
    return read_file(options.image, "--image");
  };
  // Filled by the first flash way named and used again by the next one, so the module's flash is
  // written at most once.
  std::optional<ModuleFlash> flash;
  std::vector<Way> ways;
  for (const std::string &name : options.ways) {
    if (name == "host-guarded") {
      ways.push_back(host_guarded_way());
    } else if (name == "image") {
      if (!kIa32) throw BadInput{"--ways image: only the 32-bit build runs the IA32 image (build/ia32/...)"};
      need_image(name);
      ways.push_back(image_way(options.image));
    } else if (name == "flash-by-guid" || name == "flash-in-place" || name == "flash-shadowed") {
      // Equal sides mean the wrong build: a 32-bit build asked for flash-by-guid gives true ==
      // true, and a 64-bit build asked for flash-in-place gives false == false. Both are refused,
      // each with its own hint.
      if (kIa32 == (name == "flash-by-guid")) {
        throw BadInput{"--ways " + name + ": " +
                       (kIa32 ? "a 32-bit build runs the TE image (flash-in-place, flash-shadowed)"
                              : "only a 32-bit build runs the TE image; this one dispatches by GUID (flash-by-guid)")};
      }
      if (!flash) flash = write_module_flash(need_image(name), scratch);
      std::string way = name == "flash-by-guid" ? "flash by GUID" : name == "flash-in-place" ? "flash in place" : "flash shadowed";
      ways.push_back(flash_way(way, *flash));
    } else if (name == "emulated-pc") {
#if defined(CAPSULE_SUITE_MACHINE)
      if (options.boot_block.empty()) throw BadInput{"--ways emulated-pc needs --boot-block (the test firmware's)"};
      ways.push_back(machine_way(need_image(name), read_file(options.boot_block, "--boot-block"), scratch));
#else
      // The name is known but the way is not compiled in, so the message says that instead of
      // listing the ways as for an unknown name.
      throw BadInput{"--ways emulated-pc: this build has no emulated-PC test firmware"};
#endif
    } else {
      throw BadInput{"--ways: no way " + name +
                     " (host-guarded, image, flash-by-guid, flash-in-place, flash-shadowed, emulated-pc)"};
    }
  }
  return ways;
}

// The host's own run of each case with expected results, as they ask for it, held to them.
Way expected_results_way() {
  Way way;
  way.name = "host against the expected results";
  way.alone = [](const Case &) { return true; };
  way.held_alone_to_expected = true;
  return way;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  CLI::App app{"The scenario suite's runner: every scenario of FOLDER on the host and in the ways asked, each "
               "report compared with the host's"};
  app.add_option("SIMULATOR", options.simulator, "The simulator binary (build/capsule-handoff-sim)")->required();
  app.add_option("FOLDER", options.folder, "A folder of scenario files (*.json)")->required();
  app.add_option("--ways", options.ways,
                 "host-guarded (default), image, flash-by-guid, flash-in-place, flash-shadowed, emulated-pc")
      ->delimiter(',');
  app.add_option("--image", options.image, "The module's IA32 PE32 (build/firmware/CapsuleHandoffPei.efi)");
  app.add_option("--boot-block", options.boot_block, "The emulated PC's boot block (build/machine/...)");
  app.add_flag("--capsule-cases", options.capsule_cases, "Also the capsule case of each CASE.expect.json");
  app.add_option("--at-a-time", options.at_a_time, "Runs at once (default 4)")->check(CLI::Range(1u, 64u));
  app.add_flag("--verbose", options.verbose, "Both runs whole for every difference");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "suite-run: " << error.what() << "\n";
    return 2;
  }
  fs::path scratch = scratch_folder("suite_run");
  try {
    if (!fs::is_directory(options.folder)) throw BadInput{options.folder + ": not a folder"};
    Suite suite{options.simulator, cases_in(options.folder, scratch, options.capsule_cases), options.at_a_time,
                scratch, {}};
    if (suite.cases.empty()) throw BadInput{options.folder + ": holds no scenario file"};
    Expectations expected;
    try {
      expected = expectations_beside(options.folder, suite.cases, scratch);
    } catch (const std::runtime_error &error) {
      throw BadInput{error.what()};
    }
    suite.expected = expected.of_every_way;
    std::vector<Way> ways = ways_of(options, scratch);
    std::vector<WayFigures> figures;
    if (!expected.host_cases.empty()) {
      Suite host{options.simulator, expected.host_cases, options.at_a_time, scratch, expected.of_host};
      figures = run_suite(host, {expected_results_way()});
    }
    for (WayFigures &way : run_suite(suite, ways)) figures.push_back(std::move(way));
    fs::remove_all(scratch);
    bool same = true;
    for (const WayFigures &way : figures) {
      print_figures(std::cout, way);
      if (options.verbose) {
        for (const Difference &difference : way.differences) print_difference(std::cout, way.way, difference);
      }
      same = same && way.differences.empty();
    }
    return same ? 0 : 1;
  } catch (const BadInput &bad) {
    fs::remove_all(scratch);
    std::cerr << "suite-run: " << bad.what << "\n";
    return 2;
  }
}
