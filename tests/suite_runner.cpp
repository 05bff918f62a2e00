// The suite runner: the cases of a folder, their runs on a few threads (each run is a process
// of its own), the host's runs shared between ways, and the comparison of reports.
#include "suite_runner.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "capsule_case.h"
#include "suite_compare.h"

namespace capsule_suite {
namespace {

using capsule_test::ProcessResult;

// The length test drops a file named just ".json". The last test is needed because
// "boot.expect.json" ends with ".json" too.
bool is_scenario(const std::string &name) {
  return name.size() > 5 && name.ends_with(".json") && !name.ends_with(".expect.json");
}

// True only for an object that says false itself. A missing key counts as true, and text that does
// not parse gives a discarded value, which is no object, so the answer is false and the run itself
// meets the bad file.
bool leaves_memory_out(const fs::path &scenario) {
  json document = json::parse(capsule_test::slurp(scenario.string()), nullptr, false);
  return document.is_object() && document.value("memory_discovered", true) == false;
}

// A copy of the scenario that asks for guarded memory; a file that is not a JSON object is
// copied as it is, so that both runs refuse it alike.
fs::path guarded_copy(const fs::path &scenario, const fs::path &folder) {
  std::string text = capsule_test::slurp(scenario.string());
  json parsed = json::parse(text, nullptr, false);
  // A scenario that sets the key itself keeps its value, even when that is false.
  if (parsed.is_object() && !parsed.contains("guarded")) {
    parsed["guarded"] = true;
    text = parsed.dump(2);
  }
  // The copy keeps the file's name, so a second way asking for the same scenario writes the same
  // text to the same path. run_suite makes all copies before it starts a run, so no run reads a
  // file while it is being rewritten.
  fs::path copy = folder / scenario.filename();
  std::ofstream(copy) << text;
  return copy;
}

// The path stands in two places, the scenario field and the arguments, and both must name the
// copy. std::replace changes whole arguments equal to the old path, not parts of longer ones. A
// capsule case without a scenario comes back unchanged.
Case guarded(const Case &c, const fs::path &folder) {
  if (c.scenario.empty()) return c;
  Case copy = c;
  copy.scenario = guarded_copy(c.scenario, folder);
  std::replace(copy.arguments.begin(), copy.arguments.end(), c.scenario.string(), copy.scenario.string());
  return copy;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match at every position, hence the early return.
void replace_all(std::string &text, const std::string &from, const std::string &to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

// The report without the calls given, from both lists of calls.
void drop_other_calls(json &report, const std::vector<std::pair<std::string, std::string>> &others) {
  if (!report.contains("calls") || !report.contains("call_details")) return;
  json &calls = report["calls"];
  json &details = report["call_details"];
  if (!calls.is_array() || !details.is_array() || calls.size() != details.size()) return;
  for (size_t i = details.size(); i-- > 0;) {
    const json &call = details[i];
    if (!call.is_object() || !call.contains("arguments") || !call["arguments"].is_object()) continue;
    const json &guid = call["arguments"].value("Guid", json());
    if (!guid.is_string()) continue;
    std::pair<std::string, std::string> made = {call.value("service", ""), guid.get<std::string>()};
    if (std::find(others.begin(), others.end(), made) == others.end()) continue;
    calls.erase(i);
    details.erase(i);
  }
}

// The built-in module always runs; from flash, when its entry says so.
bool module_ran(const json &report) {
  if (!report.contains("dispatch") || report["dispatch"].is_null()) return true;
  const json *module = module_entry(report);
  return module != nullptr && module->value("outcome", "") == "ran";
}

// Cuts long values to 120 characters: 117 of the text and three dots. dump() also escapes line
// breaks, so a value stays on one line of the listing.
std::string shown(const json &value) {
  std::string text = value.dump();
  return text.size() > 120 ? text.substr(0, 117) + "..." : text;
}

// Runs jobs(0 .. count-1) on at_a_time threads.
void in_parallel(size_t count, unsigned at_a_time, const std::function<void(size_t)> &job) {
  // The threads draw indices from one counter, so each index goes to exactly one thread and a slow
  // run holds up only its own. The call returns when all jobs are done. A job must not throw: an
  // exception that leaves a thread ends the process.
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, at_a_time); ++t) {
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) job(i);
    });
  }
  for (std::thread &thread : threads) thread.join();
}

struct Timed {
  ProcessResult run;
  std::chrono::milliseconds time{0};
};

// A run: its arguments, and the folder it runs in first (empty: the runner's own).
using Invocation = std::vector<std::string>;

Timed timed_run(const Invocation &call) {
  auto started = std::chrono::steady_clock::now();
  // call[0] is the folder and goes in separately; the command starts at call[1] with the
  // simulator's path.
  Timed timed{capsule_test::run_process({call.begin() + 1, call.end()}, call[0])};
  timed.time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return timed;
}

// Runs of the simulator given to it as one --batch list: each answer as the run alone would
// give it, its time the list's share; a list that gives no answers fails each run with what the
// simulator said.
std::vector<Timed> batched_run(const std::string &simulator, const std::vector<Invocation> &calls, const fs::path &list,
                               std::chrono::microseconds &cpu) {
  json runs = json::array();
  for (const Invocation &call : calls) {
    runs.push_back({{"folder", call[0]}, {"arguments", std::vector<std::string>(call.begin() + 2, call.end())}});
  }
  std::ofstream(list) << runs.dump();
  auto started = std::chrono::steady_clock::now();
  struct rusage usage {};
  ProcessResult whole = capsule_test::run_process({simulator, "--batch", list.string()}, "", &usage);
  auto time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  fs::remove(list);
  cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  std::vector<Timed> answers(calls.size());
  json out = json::parse(whole.out, nullptr, false);
  bool answered = whole.exit_status == 0 && out.is_array() && out.size() == calls.size();
  for (size_t at = 0; at < calls.size(); ++at) {
    answers[at].time = time / static_cast<long>(std::max<size_t>(1, calls.size()));
    if (!answered) {
      answers[at].run = {-1, "", "the simulator's --batch gave no answer (exit " + std::to_string(whole.exit_status) +
                                     "): " + whole.err};
      continue;
    }
    answers[at].run = {out[at].at("exit_status").get<int>(), out[at].at("stdout").get<std::string>(),
                       out[at].at("stderr").get<std::string>()};
  }
  return answers;
}

void add_stack(WayFigures &figures, const Case &c, const json &report) {
  if (!report.is_object() || !report.contains("stack_bytes") || !report["stack_bytes"].is_number()) return;
  uint64_t stack = report["stack_bytes"].get<uint64_t>();
  // The strict comparison keeps the first case when several reach the same depth.
  if (stack > figures.deepest_stack) {
    figures.deepest_stack = stack;
    figures.deepest_case = c.name;
  }
}

std::string both_runs(const std::string &way, const ProcessResult &host, const ProcessResult &run) {
  return "--- host\n" + host.out + host.err + "--- " + way + "\n" + run.out + run.err;
}

// Compares from the coarse to the fine: exit status, then standard error, then the report under
// the way's rules. It stops at the first that differs, so a case yields one difference at most;
// nullopt means that all three agree.
std::optional<Difference> compare(const Way &way, const Case &c, const ProcessResult &host, const ProcessResult &run) {
  Difference difference{c.name, "", "", "", both_runs(way.name, host, run)};
  if (host.exit_status != run.exit_status) {
    difference.field = "exit status";
    difference.host = std::to_string(host.exit_status);
    difference.way = std::to_string(run.exit_status);
    return difference;
  }
  // The texts are compared whole and without the way's rules, but only their first lines are
  // shown. The rest can be read in the detail that both_runs put together above.
  if (host.err != run.err) {
    difference.field = "standard error";
    difference.host = shown(capsule_test::first_line(host.err));
    difference.way = shown(capsule_test::first_line(run.err));
    return difference;
  }
  json a = comparable(host.out, way.rules), b = comparable(run.out, way.rules);
  auto field = first_difference(a, b);
  if (!field) return std::nullopt;
  // An empty path is a difference at the root, for instance when one output is a JSON object and
  // the other plain text.
  difference.field = field->empty() ? "report" : *field;
  // The values at the field, where both have it.
  auto value_at = [&](const json &report) -> std::string {
    const json *at = &report;
    std::string path = *field;
    for (size_t i = 0; i < path.size();) {
      if (path[i] == '.') ++i;
      if (path[i] == '[') {
        size_t end = path.find(']', i);
        size_t index = std::stoul(path.substr(i + 1, end - i - 1));
        if (!at->is_array() || index >= at->size()) return "(none)";
        at = &(*at)[index];
        i = end + 1;
      } else {
        size_t end = path.find_first_of(".[", i);
        std::string key = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (!at->is_object() || !at->contains(key)) return "(none)";
        at = &(*at)[key];
        i = end == std::string::npos ? path.size() : end;
      }
    }
    return shown(*at);
  };
  difference.host = value_at(a);
  difference.way = value_at(b);
  return difference;
}

}  // namespace

std::vector<Case> cases_in(const fs::path &folder, const fs::path &scratch, bool capsule_cases) {
  std::vector<fs::path> files;
  for (const auto &file : fs::directory_iterator(folder)) files.push_back(file.path());
  // A directory is iterated in no set order; sorting gives the cases, and so the listing, the same
  // order each time.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path &file : files) {
    std::string name = file.filename().string();
    if (is_scenario(name)) {
      cases.push_back({file.stem().string(), {"--json", file.string()}, file, !leaves_memory_out(file), {}});
      continue;
    }
    if (!capsule_cases || !name.ends_with(".expect.json")) continue;
    json expect = json::parse(capsule_test::slurp(file.string()), nullptr, false);
    // An expect file that is not JSON or has no capsule adds no case here.
    if (expect.is_discarded() || !expect.contains("capsule")) continue;
    std::vector<std::string> arguments = {
        "--capsule", capsule_test::write_capsule_case(expect["capsule"], (scratch / (name + ".cap")).string())};
    bool emits = false;
    // --json is taken out wherever it stands and added once at the end, so that the run prints a
    // report to compare even if the case's own arguments did not ask for one.
    for (const json &argument : expect.value("args", json::array())) {
      if (argument == "--emit-scenario") emits = true;
      if (argument != "--json") arguments.push_back(argument);
    }
    if (emits) continue;  // nothing is run
    arguments.push_back("--json");
    // 12 is the length of ".expect.json": "boot.expect.json" becomes "boot (capsule)". The suffix
    // keeps the name apart from that of the scenario boot.json in the same folder.
    cases.push_back({name.substr(0, name.size() - 12) + " (capsule)", arguments, {}, true, {}});
  }
  return cases;
}

// Builds the case of one expect file with its arguments as they stand: the scenario, then the
// capsule, then "args", or --json when there are none. Unlike cases_in, it lets a file that is not
// JSON throw.
Case expect_case(const fs::path &expect_file, const fs::path &scenario, const fs::path &scratch) {
  json expect = json::parse(capsule_test::slurp(expect_file.string()));
  std::string name = expect_file.filename().string();
  Case c{name.substr(0, name.size() - std::string(".expect.json").size()), {}, scenario, true, {}};
  if (!scenario.empty()) {
    c.arguments.push_back(scenario.string());
    c.memory_discovered = !leaves_memory_out(scenario);
  }
  if (expect.contains("capsule")) {
    c.arguments.push_back("--capsule");
    c.arguments.push_back(capsule_test::write_capsule_case(expect["capsule"], (scratch / (name + ".cap")).string()));
  }
  for (const json &argument : expect.value("args", json::array({"--json"}))) c.arguments.push_back(argument);
  return c;
}

// Finds the module's entry in a dispatch report by its GUID, compared as upper-case text. The
// result points into the caller's report, so it holds only while that report lives unchanged. Null
// means no dispatch, no list of PEIMs or no such entry.
const json *module_entry(const json &report) {
  if (!report.is_object() || !report.contains("dispatch") || !report["dispatch"].is_object()) return nullptr;
  const json &dispatch = report["dispatch"];
  if (!dispatch.contains("peims") || !dispatch["peims"].is_array()) return nullptr;
  for (const json &peim : dispatch["peims"]) {  // the report's own, so that the entry outlives the call
    if (peim.is_object() && peim.value("name", "") == "C985EBD2-EEB7-41A7-A877-66BA19942AB1") return &peim;
  }
  return nullptr;
}

// Every text of the report with each of `words` replaced as the rule says.
void reword(json &value, const std::vector<std::pair<std::string, std::string>> &words) {
  if (value.is_object() || value.is_array()) {
    // Iterating an object this way visits its values, so keys are never reworded.
    for (json &item : value) reword(item, words);
    return;
  }
  if (!value.is_string()) return;
  std::string text = value.get<std::string>();
  // The pairs are applied in turn, so a later pair also sees the text an earlier one put in.
  for (const auto &[from, to] : words) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  value = text;
}

json comparable(const std::string &out, const Rules &rules) {
  json report = json::parse(out, nullptr, false);
  if (!report.is_object()) return out;
  for (const std::string &field : rules.aside) report.erase(field);
  switch (rules.dispatch) {
    case Dispatch::Whole:
      break;
    case Dispatch::DispatchedOrNot:
      report["dispatch"] = module_ran(report) ? "the module ran" : "the module did not run";
      break;
    case Dispatch::WithoutExecution:
      if (report.contains("dispatch") && report["dispatch"].is_object()) report["dispatch"].erase("execution");
      break;
  }
  if (!rules.other_calls.empty()) drop_other_calls(report, rules.other_calls);
  if (rules.fault_by_page) capsule_test::compare_fault_by_page(report);
  if (!rules.words.empty()) reword(report, rules.words);
  return report;
}

// Returns the path of the first field that differs, or nullopt when the values are equal. An empty
// path is therefore a difference too, at the root. The kind is compared before the value, so 1 and
// 1.0 differ.
std::optional<std::string> first_difference(const json &host, const json &way, const std::string &path) {
  if (host.type() != way.type()) return path;
  if (host.is_object()) {
    for (const auto &[key, value] : host.items()) {
      std::string at = path.empty() ? key : path + "." + key;
      if (!way.contains(key)) return at;
      if (auto difference = first_difference(value, way[key], at)) return difference;
    }
    // The loop above has shown that the way has all the host's keys; this one finds a key that
    // only the way has.
    for (const auto &[key, value] : way.items()) {
      if (!host.contains(key)) return path.empty() ? key : path + "." + key;
    }
    return std::nullopt;
  }
  if (host.is_array()) {
    for (size_t i = 0; i < std::min(host.size(), way.size()); ++i) {
      if (auto difference = first_difference(host[i], way[i], path + "[" + std::to_string(i) + "]")) return difference;
    }
    // Reached when the common elements agree. The path names the first index that one side lacks:
    // lengths 3 and 2 give "[2]".
    if (host.size() != way.size()) return path + "[" + std::to_string(std::min(host.size(), way.size())) + "]";
    return std::nullopt;
  }
  if (host != way) return path;
  return std::nullopt;
}

std::vector<WayFigures> run_suite(const Suite &suite, const std::vector<Way> &ways) {
  // Each way's cases, guarded where it asks; the host's run of each, shared by its arguments.
  fs::path guarded_folder = suite.scratch / "guarded";
  bool made_scratch = !fs::exists(suite.scratch);
  fs::create_directories(guarded_folder);
  struct Job {
    size_t way;
    Case c;
    Invocation host;
    Invocation run;
    std::string host_scenario;  // the scenario file each run was given, where they differ
    std::string run_scenario;
    bool plain_host = true;  // the host's run is the case as it stands, with no options of the way's
  };
  std::vector<Job> jobs;
  std::map<Invocation, size_t> host_index;
  std::vector<Invocation> host_runs;
  for (size_t w = 0; w < ways.size(); ++w) {
    for (const Case &original : suite.cases) {
      Case c = ways[w].guarded ? guarded(original, guarded_folder) : original;
      if (ways[w].adapt) c = ways[w].adapt(c, suite.scratch / ("way" + std::to_string(w)));
      Case host = ways[w].host_guarded ? guarded(original, guarded_folder) : original;
      std::optional<Case> host_copy;
      if (ways[w].host_adapt) host_copy = ways[w].host_adapt(host, suite.scratch / ("host" + std::to_string(w)));
      if (host_copy) host = *host_copy;
      Job job{w, c, {host.folder.string(), suite.simulator}, {c.folder.string(), suite.simulator},
              host.scenario.string(), c.scenario.string()};
      job.plain_host = !host_copy;
      job.host.insert(job.host.end(), host.arguments.begin(), host.arguments.end());
      if (ways[w].host_options) {
        std::vector<std::string> extra = ways[w].host_options(host);
        job.host.insert(job.host.end(), extra.begin(), extra.end());
        job.plain_host = job.plain_host && extra.empty();
      }
      job.run.insert(job.run.end(), c.arguments.begin(), c.arguments.end());
      job.run.insert(job.run.end(), ways[w].options.begin(), ways[w].options.end());
      if (host_index.emplace(job.host, host_runs.size()).second) host_runs.push_back(job.host);
      jobs.push_back(std::move(job));
    }
  }
  std::vector<Timed> host_results(host_runs.size()), results(jobs.size());
  // A batched way's runs, all in one list: one simulator process, and on the emulated PC as few
  // QEMU starts as its boots need. The lists start first, each on a thread of its own, while
  // the other threads take the host's runs.
  std::vector<std::vector<size_t>> lists;
  std::vector<size_t> list_way;
  std::vector<bool> in_list(jobs.size(), false);
  for (size_t w = 0; w < ways.size(); ++w) {
    if (!ways[w].batched) continue;
    std::vector<size_t> mine;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].way == w && jobs[j].run != jobs[j].host) mine.push_back(j), in_list[j] = true;
    }
    if (mine.empty()) continue;
    lists.push_back(std::move(mine));
    list_way.push_back(w);
  }
  std::vector<std::chrono::microseconds> list_cpu(lists.size());
  size_t hosts_from = lists.size(), singles_from = hosts_from + host_runs.size();
  in_parallel(singles_from + jobs.size(), suite.at_a_time, [&](size_t i) {
    if (i < hosts_from) {
      std::vector<Invocation> calls;
      for (size_t j : lists[i]) calls.push_back(jobs[j].run);
      fs::path list = suite.scratch / ("batch-" + std::to_string(i) + ".json");
      std::vector<Timed> answers = batched_run(suite.simulator, calls, list, list_cpu[i]);
      for (size_t at = 0; at < answers.size(); ++at) results[lists[i][at]] = std::move(answers[at]);
    } else if (i < singles_from) {
      host_results[i - hosts_from] = timed_run(host_runs[i - hosts_from]);
    } else {
      size_t j = i - singles_from;
      if (jobs[j].run != jobs[j].host && !in_list[j]) results[j] = timed_run(jobs[j].run);
    }
  });
  // A way that runs a case as the host does runs it once.
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (jobs[j].run == jobs[j].host) results[j] = host_results[host_index[jobs[j].host]];
  }

  std::vector<WayFigures> figures(ways.size());
  for (size_t w = 0; w < ways.size(); ++w) figures[w].way = ways[w].name;
  for (size_t l = 0; l < lists.size(); ++l) figures[list_way[l]].cpu += list_cpu[l];
  for (size_t j = 0; j < jobs.size(); ++j) {
    const Job &job = jobs[j];
    const Way &way = ways[job.way];
    WayFigures &figure = figures[job.way];
    const ProcessResult &host = host_results[host_index[job.host]].run;
    ProcessResult run = results[j].run;
    // A copy of the scenario is named in what the run prints as the scenario it copies.
    if (job.run_scenario != job.host_scenario) {
      replace_all(run.out, job.run_scenario, job.host_scenario);
      replace_all(run.err, job.run_scenario, job.host_scenario);
    }
    if (capsule_test::cannot_be_placed(host) || capsule_test::cannot_be_placed(run)) {
      figure.unplaced.push_back(
          {job.c.name, capsule_test::first_line(capsule_test::cannot_be_placed(host) ? host.err : run.err)});
      continue;
    }
    ++figure.ran;
    json report = json::parse(run.out, nullptr, false);
    if (!report.is_discarded()) {
      ++figure.reports;
      figure.report_time += results[j].time;
      add_stack(figure, job.c, report);
    }
    bool alone = way.alone && way.alone(job.c);
    if (alone) {
      ++figure.checked;
    } else if (auto difference = compare(way, job.c, host, run)) {
      figure.differences.push_back(*difference);
      continue;
    }
    if (way.check) {
      if (auto wrong = way.check(job.c, run)) {
        figure.differences.push_back({job.c.name, "check", "", *wrong, both_runs(way.name, host, run)});
        continue;
      }
    }
    // The expected results are of the case as it stands: a case the way checks alone, or
    // compares with another run of the host's, is the way's own.
    auto expected = suite.expected.find(job.c.name);
    if ((!alone || way.held_alone_to_expected) && job.plain_host && expected != suite.expected.end()) {
      if (auto wrong = against_expectation(way.rules, job.c, expected->second, run)) {
        wrong->field = std::string(kExpectedResults) + wrong->field;
        wrong->detail = both_runs(way.name, host, run);
        figure.differences.push_back(*wrong);
      }
    }
  }
  fs::remove_all(guarded_folder);
  if (made_scratch) fs::remove(suite.scratch);  // only when empty: what else is there is the caller's
  return figures;
}

namespace {

// The first place where `actual` lacks what `expected` holds: every key of an object, lists
// in length and element by element, any other value equal.
std::optional<std::string> first_mismatch(const json &expected, const json &actual, const std::string &path) {
  if (expected.is_object()) {
    if (!actual.is_object()) return path;
    for (const auto &[key, value] : expected.items()) {
      if (!actual.contains(key)) return path + "." + key;
      if (auto at = first_mismatch(value, actual[key], path + "." + key)) return at;
    }
    return std::nullopt;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return path;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (auto at = first_mismatch(expected[i], actual[i], path + "[" + std::to_string(i) + "]")) return at;
    }
    return std::nullopt;
  }
  if (expected != actual) return path;
  return std::nullopt;
}

// The value at a path that first_mismatch gave ("report.walk.entries[1].kind") in the report,
// or null.
json value_at(const json &document, const std::string &path) {
  const json *at = &document;
  size_t i = path.find_first_of(".[");  // past the leading "report"
  while (i != std::string::npos && i < path.size()) {
    size_t end = path.find_first_of(".[", i + 1);
    std::string part = path.substr(i + 1, (end == std::string::npos ? path.size() : end) - i - 1);
    if (path[i] == '[') {
      part.pop_back();  // the "]"
      size_t index = std::stoul(part);
      if (!at->is_array() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      if (!at->is_object() || !at->contains(part)) return nullptr;
      at = &(*at)[part];
    }
    i = end;
  }
  return *at;
}

// The expected report as a way's rules see a run's: the fields they set aside left out, a
// fault by its page, the machine's words for the host's, and the dispatch left to the way
// unless it is compared whole.
json expected_through(const Rules &rules, json expected) {
  for (const std::string &field : rules.aside) expected.erase(field);
  if (rules.dispatch != Dispatch::Whole) expected.erase("dispatch");
  if (rules.fault_by_page) capsule_test::compare_fault_by_page(expected);
  if (!rules.words.empty()) reword(expected, rules.words);
  return expected;
}

}  // namespace

std::optional<Difference> against_expectation(const Rules &rules, const Case &c, const json &expected,
                                              const ProcessResult &run) {
  Difference difference{c.name, "", "", "", ""};
  int exit_status = expected.value("exit", 0);
  if (run.exit_status != exit_status) {
    difference.field = "exit status";
    difference.host = std::to_string(exit_status);
    difference.way = std::to_string(run.exit_status);
    return difference;
  }
  if (run.exit_status == 2 && (!run.out.empty() || run.err.empty() || run.err.find('\n') != run.err.size() - 1)) {
    difference.field = "standard error";
    difference.host = "one line, and nothing on standard output";
    difference.way = run.err;
    return difference;
  }
  if (expected.contains("report")) {
    json report = comparable(run.out, rules);
    json want = expected_through(rules, expected["report"]);
    if (!report.is_object()) {
      difference.field = "report";
      difference.host = "a JSON report";
      difference.way = run.out;
      return difference;
    }
    if (auto at = first_mismatch(want, report, "report")) {
      difference.field = *at;
      difference.host = value_at(want, *at).dump();
      difference.way = value_at(report, *at).dump();
      return difference;
    }
  }
  for (const char *stream : {"stdout", "stderr"}) {
    const std::string &text = std::string(stream) == "stdout" ? run.out : run.err;
    for (const json &needle : expected.value(stream, json::array())) {
      if (!needle.is_string() || text.find(needle.get<std::string>()) != std::string::npos) continue;
      difference.field = stream;
      difference.host = "a text with " + needle.dump();
      difference.way = text;
      return difference;
    }
  }
  return std::nullopt;
}

Expectations expectations_beside(const fs::path &folder, const std::vector<Case> &cases, const fs::path &scratch) {
  Expectations found;
  // A case of its own arguments or capsule file alone, with no scenario beside it.
  std::vector<fs::path> files;
  for (const auto &file : fs::directory_iterator(folder)) files.push_back(file.path());
  std::sort(files.begin(), files.end());
  for (const fs::path &file : files) {
    std::string name = file.filename().string();
    if (!name.ends_with(".expect.json") || fs::exists(folder / (name.substr(0, name.size() - 12) + ".json"))) continue;
    json expect = json::parse(capsule_test::slurp(file.string()), nullptr, false);
    if (!expect.is_object()) throw std::runtime_error(file.string() + ": not a JSON object of expected results");
    Case asked = expect_case(file, "", scratch);
    found.host_cases.push_back(asked);
    found.of_host[asked.name] = expect;
  }
  for (const Case &c : cases) {
    if (c.scenario.empty()) continue;
    fs::path file = c.scenario;
    file.replace_extension();  // NAME.json -> NAME
    file += ".expect.json";
    if (!fs::exists(file)) continue;
    json expect = json::parse(capsule_test::slurp(file.string()), nullptr, false);
    if (!expect.is_object()) throw std::runtime_error(file.string() + ": not a JSON object of expected results");
    Case asked = expect_case(file, c.scenario, scratch);
    found.host_cases.push_back(asked);
    found.of_host[asked.name] = expect;
    // The same arguments, whatever their order.
    std::vector<std::string> as_asked = asked.arguments, as_it_stands = c.arguments;
    std::sort(as_asked.begin(), as_asked.end());
    std::sort(as_it_stands.begin(), as_it_stands.end());
    if (as_asked == as_it_stands) found.of_every_way[c.name] = expect;
  }
  return found;
}

namespace {

bool against_expected(const Difference &difference) { return difference.field.starts_with(kExpectedResults); }

std::string shortened(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 100 || line.size() < text.size() ? line.substr(0, 100) + "..." : line;
}

}  // namespace

void print_difference(std::ostream &out, const std::string &way, const Difference &difference) {
  out << "DIFFERENT " << difference.case_name << " (" << way << "): " << difference.field;
  if (against_expected(difference)) {
    out << ": expected " << difference.host << ", got " << difference.way << "\n";
  } else if (difference.field == "check") {
    out << ": " << difference.way << "\n";
  } else {
    out << ": host " << difference.host << ", " << way << " " << difference.way << "\n";
  }
  out << difference.detail;
}

void print_figures(std::ostream &out, const WayFigures &figures) {
  out << figures.way << ": " << figures.ran << " ran, " << figures.unplaced.size() << " could not be placed, "
      << figures.differences.size() << " differences; deepest stack at a service call: ";
  if (figures.deepest_case.empty()) {
    out << "none\n";
  } else {
    out << figures.deepest_stack << " bytes (" << figures.deepest_case << ")\n";
  }
  for (const auto &[name, why] : figures.unplaced) out << "  not placed: " << name << ": " << why << "\n";
  for (const Difference &difference : figures.differences) {
    out << "  different: " << difference.case_name << ": " << difference.field;
    if (against_expected(difference)) {
      out << " (expected " << shortened(difference.host) << ", got " << shortened(difference.way) << ")";
    }
    out << "\n";
  }
}

}  // namespace capsule_suite
