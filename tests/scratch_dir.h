// A folder of the test's own for the files it hands the simulator: unique to the process, so
// that tests run side by side (ctest -j) never share a file, and removed with all it holds when
// the test ends, so that a run leaves nothing behind in the temporary directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace capsule_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "capsule-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder under " + pattern);
    root_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // Where a file of this name goes in the folder.
  std::string path(const std::string &name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace capsule_test
