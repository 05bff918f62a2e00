// Many runs of the simulator in one process: a first pass takes each run as far as its boot on
// the emulated PC and keeps what it asks for; the boots then run as one batch; a second pass
// runs each again with its boot's answer. A run that never asks for a boot (bad input, a run
// of the update loop, which keeps its own QEMU process) is answered by the first pass.
#include "tools/qemu_batch.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "qemu/machine_batch.h"

namespace capsule_handoff_sim {
namespace {

using json = nlohmann::json;

// A boot a run asked for in the first pass.
struct BootAsked {
  capsule_tool::Scenario scenario;
  capsule_machine::AcrossReset reset;
  std::vector<uint8_t> store;
  std::vector<uint8_t> te;
  std::vector<uint8_t> boot_block;
  capsule_machine::RunOptions options;
};

// Thrown in the first pass where a run would boot: the run goes no further.
struct BootDeferred {};

// The batch the runs of this process take part in; none outside --batch.
struct BatchState {
  bool asking = false;
  std::optional<BootAsked> asked;               // the first pass's request of the run
  const capsule_machine::BatchScenarioRun *answer = nullptr;  // the second pass's
  const std::string *failure = nullptr;         // QEMU could not be started for the batch
};

BatchState *current = nullptr;

struct Captured {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// One run with its streams captured, in its folder.
Captured simulate_in(const std::string &folder, const std::vector<std::string> &arguments, const Simulate &simulate,
                     bool &deferred) {
  std::vector<std::string> owned = arguments;
  std::vector<char *> argv;
  for (std::string &argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  std::streambuf *old_out = std::cout.rdbuf(out.rdbuf());
  std::streambuf *old_err = std::cerr.rdbuf(err.rdbuf());
  char here[4096];
  bool moved = false;
  if (!folder.empty() && getcwd(here, sizeof here) != nullptr && chdir(folder.c_str()) == 0) moved = true;
  Captured captured;
  deferred = false;
  try {
    captured.exit_status = simulate(static_cast<int>(owned.size()), argv.data());
  } catch (const BootDeferred &) {
    deferred = true;
  }
  if (moved && chdir(here) != 0) throw std::runtime_error("cannot return to " + std::string(here));
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  captured.out = out.str();
  captured.err = err.str();
  return captured;
}

std::string slurp(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string(path) + ": " + std::strerror(errno));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool asking_for_boots() { return current != nullptr && current->asking; }

capsule_machine::ScenarioRun boot_on_machine(const capsule_tool::Scenario &scenario, const std::vector<uint8_t> &te,
                                             const std::vector<uint8_t> &boot_block,
                                             const capsule_machine::RunOptions &options,
                                             const capsule_machine::AcrossReset &reset, std::span<const uint8_t> store,
                                             const std::vector<uint8_t> &shim_te) {
  // A boot with the shim's file beside the module's keeps a QEMU process of its own.
  if (current == nullptr || !shim_te.empty()) {
    return capsule_machine::run_scenario(scenario, te, boot_block, options, reset, store, shim_te);
  }
  if (current->asking) {
    current->asked = BootAsked{scenario, reset, {store.begin(), store.end()}, te, boot_block, options};
    throw BootDeferred{};
  }
  if (current->failure) throw capsule_machine::RunError(*current->failure);
  if (!current->answer->cannot_run.empty()) throw std::invalid_argument(current->answer->cannot_run);
  return current->answer->run;
}

int run_batch_list(const char *program, const char *list_file, const Simulate &simulate) {
  // A batch with large capsules makes and frees buffers of tens of MiB run after run (the
  // capsule's bytes, the host platform's memory, the emulated PC's input). Kept in the heap
  // once freed, they are used again, rather than mapped anew and every page of them faulted
  // in and cleared by the kernel each time.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  json list;
  try {
    list = json::parse(slurp(list_file));
    if (!list.is_array()) throw std::runtime_error("not a JSON array of runs");
  } catch (const std::exception &error) {
    std::cerr << program << ": --batch " << list_file << ": " << error.what() << "\n";
    return 2;
  }
  struct Run {
    std::string folder;
    std::vector<std::string> arguments;
    Captured result;
    std::optional<size_t> boot;  // its place among the boots
  };
  std::vector<Run> runs;
  for (const json &item : list) {
    Run run;
    run.folder = item.value("folder", "");
    run.arguments.push_back(program);
    for (const json &argument : item.at("arguments")) run.arguments.push_back(argument.get<std::string>());
    runs.push_back(std::move(run));
  }
  BatchState state;
  current = &state;
  std::vector<BootAsked> asked;
  for (Run &run : runs) {
    state.asking = true;
    state.asked.reset();
    bool deferred = false;
    run.result = simulate_in(run.folder, run.arguments, simulate, deferred);
    if (deferred && state.asked) {
      run.boot = asked.size();
      asked.push_back(std::move(*state.asked));
    }
  }
  // One RAM size, one watchdog and one set of flash parts for the batch: those of the first
  // boot, which every run of a batch shares (the suite's runs all do); any other boots apart.
  std::vector<capsule_machine::BatchScenarioRun> answers(asked.size());
  std::string failure;
  std::vector<size_t> together, apart;
  for (size_t index = 0; index < asked.size(); ++index) {
    const BootAsked &a = asked[index], &first = asked.front();
    bool alike = a.te == first.te && a.boot_block == first.boot_block && a.options.qemu == first.options.qemu &&
                 a.options.timeout == first.options.timeout && a.options.memory_mib == first.options.memory_mib;
    (alike ? together : apart).push_back(index);
  }
  try {
    if (!together.empty()) {
      std::vector<capsule_machine::BatchScenario> scenarios;
      for (size_t index : together) scenarios.push_back({&asked[index].scenario, asked[index].reset, asked[index].store});
      const BootAsked &first = asked[together.front()];
      auto batched = capsule_machine::run_scenarios(scenarios, first.te, first.boot_block, first.options);
      for (size_t at = 0; at < together.size(); ++at) answers[together[at]] = std::move(batched[at]);
    }
    for (size_t index : apart) {
      const BootAsked &a = asked[index];
      auto one = capsule_machine::run_scenarios({{&a.scenario, a.reset, a.store}}, a.te, a.boot_block, a.options);
      answers[index] = std::move(one.front());
    }
  } catch (const capsule_machine::RunError &error) {
    failure = error.what();
  }
  json out = json::array();
  for (Run &run : runs) {
    if (run.boot) {
      state.asking = false;
      state.answer = &answers[*run.boot];
      state.failure = failure.empty() ? nullptr : &failure;
      bool deferred = false;
      run.result = simulate_in(run.folder, run.arguments, simulate, deferred);
    }
    out.push_back({{"exit_status", run.result.exit_status}, {"stdout", run.result.out}, {"stderr", run.result.err}});
  }
  current = nullptr;
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace capsule_handoff_sim
