// Running a program of the project from a test: its exit status and what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace capsule_test {

inline std::string slurp(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Where the JSON reports and listings the simulator prints go, one file each, when
// CAPSULE_JSON_COLLECT names a folder (make test's stages do), so that every one a suite
// produces is validated against its schema at the end of the stage, all in one process.
inline void collect_json(const std::vector<std::string> &arguments, const std::string &out, const std::string &name) {
  const char *folder = std::getenv("CAPSULE_JSON_COLLECT");
  if (folder == nullptr || *folder == '\0' || arguments.empty()) return;
  const std::string &program = arguments[0];
  bool simulator = program.size() >= 19 && program.compare(program.size() - 19, 19, "capsule-handoff-sim") == 0;
  bool json = false;
  for (const std::string &argument : arguments) json = json || argument == "--json";
  size_t first = out.find_first_not_of(" \n");
  if (!simulator || !json || first == std::string::npos || out[first] != '{') return;
  std::ofstream(std::string(folder) + "/" + name + ".json", std::ios::binary) << out;
  std::ofstream command(std::string(folder) + "/" + name + ".command");
  for (const std::string &argument : arguments) command << argument << "\n";
}

struct ProcessResult {
  int exit_status = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs arguments[0] with the arguments as given (no shell), capturing both streams; in the
// folder given, or in this process's.
inline ProcessResult run_process(const std::vector<std::string> &arguments, const std::string &folder = "") {
  static std::atomic<int> serial{0};  // the suites run processes from several threads
  std::string scratch = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/capsule_test." +
                        std::to_string(getpid()) + "." + std::to_string(serial++);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (scratch + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (scratch + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char *> argv;
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  ProcessResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(scratch + ".out");
  result.err = slurp(scratch + ".err");
  collect_json(arguments, result.out, scratch.substr(scratch.rfind('/') + 1));
  std::remove((scratch + ".out").c_str());
  std::remove((scratch + ".err").c_str());
  return result;
}

}  // namespace capsule_test
