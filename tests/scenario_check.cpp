// Runs the simulator binary on one scenario (or on a capsule file it writes first) and
// checks its exit status, its report (only the keys the case names) and its messages.
//
//   scenario_check SIMULATOR CASE.expect.json [SCENARIO.json]
//
// A case that exits with 2 (a bad input) must print nothing on standard output and exactly
// one line on standard error.
//
// The case file holds: "args" (default ["--json"]), "exit", "report" (a subset of the JSON
// report: objects match key by key, lists element by element), "stdout" and "stderr" (texts
// that must appear), and "capsule" ({"guid", "flags", "size", "header_size", "image_size"})
// for a capsule file to generate and pass with --capsule.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capsule_case.h"
#include "process.h"
#include "sim/names.h"
#include "tools/scenario.h"

namespace {

using capsule_test::slurp;
using json = nlohmann::json;

// Every key of `expected` matches in `actual`; lists match in length and element by element.
bool matches(const json &expected, const json &actual, const std::string &path, std::string &why) {
  if (expected.is_object()) {
    if (!actual.is_object()) {
      why = path + ": expected an object, got " + actual.dump();
      return false;
    }
    for (const auto &[key, value] : expected.items()) {
      if (!actual.contains(key)) {
        why = path + "." + key + ": missing";
        return false;
      }
      if (!matches(value, actual[key], path + "." + key, why)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) {
      why = path + ": expected " + expected.dump() + ", got " + actual.dump();
      return false;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], path + "[" + std::to_string(i) + "]", why)) return false;
    }
    return true;
  }
  if (expected != actual) {
    why = path + ": expected " + expected.dump() + ", got " + actual.dump();
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::cerr << "usage: scenario_check SIMULATOR CASE.expect.json [SCENARIO.json]\n";
    return 2;
  }
  std::string case_file = argv[2];
  json expect = json::parse(slurp(case_file));
  std::string work = case_file.substr(case_file.find_last_of('/') + 1);
  std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/scenario_check." +
                        std::to_string(getpid()) + "." + work;

  std::vector<std::string> arguments = {argv[1]};
  if (argc > 3) arguments.push_back(argv[3]);
  if (expect.contains("capsule")) {
    arguments.push_back("--capsule");
    arguments.push_back(capsule_test::write_capsule_case(expect["capsule"], scratch + ".bin"));
  }
  for (const json &argument : expect.value("args", json::array({"--json"}))) arguments.push_back(argument);

  capsule_test::ProcessResult run = capsule_test::run_process(arguments);
  std::remove((scratch + ".bin").c_str());
  int exit_status = run.exit_status;
  const std::string &out = run.out;
  const std::string &err = run.err;

  bool ok = true;
  auto failed = [&](const std::string &what) {
    std::cerr << case_file << ": " << what << "\n";
    ok = false;
  };
  if (exit_status != expect.value("exit", 0)) {
    failed("exit status " + std::to_string(exit_status) + ", expected " + std::to_string(expect.value("exit", 0)));
  }
  if (exit_status == 2 && (!out.empty() || err.empty() || err.find('\n') != err.size() - 1)) {
    failed("a refused input must give exactly one line on stderr and nothing on stdout");
  }
  if (expect.contains("report")) {
    std::string why;
    try {
      if (!matches(expect["report"], json::parse(out), "report", why)) failed(why);
    } catch (const json::parse_error &error) {
      failed(std::string("the report is not JSON: ") + error.what());
    }
  }
  for (const char *stream : {"stdout", "stderr"}) {
    if (!expect.contains(stream)) continue;
    const std::string &text = std::string(stream) == "stdout" ? out : err;
    for (const json &needle : expect[stream]) {
      if (text.find(needle.get<std::string>()) == std::string::npos) {
        failed(std::string(stream) + " lacks \"" + needle.get<std::string>() + "\"");
      }
    }
  }
  if (!ok) std::cerr << "--- stdout\n" << out << "--- stderr\n" << err;
  return ok ? 0 : 1;
}
