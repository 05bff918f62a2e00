// Command lines of the project's tools, read by CLI11 but failing the tools' own way:
// one line on standard error naming the program and the problem, and exit 2. Help still
// prints and exits 0.
#pragma once

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "scenario/messages.h"

namespace capsule_tool {

inline constexpr int kExitUsage = 2;

// The tools' form of a bad input: "program: file or option: place: problem", on one line.
inline void print_bad_input(const std::string &program, const std::string &message) {
  std::cerr << program << ": " << one_line(message) << "\n";
}

// Nothing when the tool should go on; otherwise the exit status to end with.
inline std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::Success &help) {
    return app.exit(help);
  } catch (const CLI::ExtrasError &) {
    std::string extras;
    for (const std::string &argument : app.remaining()) extras += (extras.empty() ? "" : " ") + argument;
    print_bad_input(app.get_name(), shown(extras) + ": not an option or argument it takes (see --help)");
    return kExitUsage;
  } catch (const CLI::ParseError &error) {
    print_bad_input(app.get_name(), std::string(error.what()) + " (see --help)");
    return kExitUsage;
  }
}

}  // namespace capsule_tool
