// Reads with open/read so that a directory, a device or a file growing under the reader is
// told apart from a plain file, and nothing past the limit is ever held in memory.
#include "tools/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace capsule_tool {
namespace {

constexpr size_t kChunk = 1 << 20;

[[noreturn]] void refuse(const std::string &path, const std::string &problem) {
  throw InputFileError(path + ": " + problem);
}

std::string limit_text(uint64_t limit) {
  if (limit % (1 << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  return std::to_string(limit) + " bytes";
}

// Closes the file on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::vector<uint8_t> read_input_file(const std::string &path, uint64_t limit) {
  if (path.empty()) refuse(path, "an empty file name");
  FileDescriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) refuse(path, "no such file");
    refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
  }
  struct stat status = {};
  if (fstat(file.fd, &status) != 0) refuse(path, std::string("cannot be examined: ") + std::strerror(errno));
  if (S_ISDIR(status.st_mode)) refuse(path, "a directory, not a file");
  std::string too_large = "larger than the " + limit_text(limit) + " the tools read";
  // A plain file that says it is too large is refused before a byte is read; any other
  // kind of file is measured by reading it.
  if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) > limit) refuse(path, too_large);
  // Read through a buffer of its own, so that only what was read is ever held: growing
  // the result a chunk ahead zero-filled a megabyte or two for every small file.
  std::vector<uint8_t> bytes;
  // Not zero-filled (make_unique_for_overwrite, which libc++ 14 lacks, does the same).
  std::unique_ptr<uint8_t[]> chunk(new uint8_t[kChunk]);
  for (;;) {
    uint64_t left = limit + 1 - bytes.size();
    size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
    ssize_t got = read(file.fd, chunk.get(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refuse(path, std::string("cannot be read: ") + std::strerror(errno));
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), chunk.get(), chunk.get() + got);
    if (bytes.size() > limit) refuse(path, too_large);
  }
}

}  // namespace capsule_tool
