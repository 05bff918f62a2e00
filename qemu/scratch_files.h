// The files a boot under QEMU is given and leaves: a scratch directory of its own, removed
// with everything in it when the run is done, and whole files written and read back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace capsule_machine {

// A new directory below $TMPDIR (or /tmp) named from `prefix`; throws RunError when none can
// be made.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string &prefix);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Throws RunError when the file cannot be written whole.
void write_file(const std::string &path, std::span<const uint8_t> bytes);
// What the file holds; nothing for a file that cannot be read.
std::vector<uint8_t> read_file(const std::string &path);
// The bytes up to the first line break, as text.
std::string first_line(const std::vector<uint8_t> &bytes);

}  // namespace capsule_machine
