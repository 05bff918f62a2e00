// What every runner of the scenario suite on a second platform shares: telling a scenario
// that this process cannot place from a failure, and comparing a fault by its page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "process.h"

namespace capsule_test {

// A 32-bit process cannot map every page a scenario may place: such a run is skipped, not failed.
inline bool cannot_be_placed(const ProcessResult &run) {
  return run.exit_status == 2 && (run.err.find("in this 32-bit process") != std::string::npos ||
                                  run.err.find("cannot keep") != std::string::npos);
}

inline std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Two builds of the module may touch a different first byte of the page that faults: the
// fault is kept as its page, and the sentence that names the byte goes.
template <typename Json>
void compare_fault_by_page(Json &report) {
  if (!report.contains("fault") || !report["fault"].is_string()) return;
  uint64_t fault = std::stoull(report["fault"].template get<std::string>(), nullptr, 16);
  report["fault"] = "page " + std::to_string(fault >> 12);
  report.erase("reason");
}

}  // namespace capsule_test
