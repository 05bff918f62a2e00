// Checks the IA32 image as a PEI Foundation would load it: machine, subsystem, entry
// point, alignment that lets it run in place, relocations, no writable section, no imports;
// and measures its deepest stack use from its own instructions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The same checks serve the variable shim's image, built with its own names and budgets.
#ifndef IMAGE_NAME
#define IMAGE_NAME "CapsuleHandoffPei.efi"
#define IMAGE_ENTRY "_CapsuleHandoffPeimEntry"
#endif
// A shim's PPI services run on their caller's stack, as its entry does on the Foundation's:
// each is a root of the deepest path.
#ifndef IMAGE_SERVICES_ARE_ROOTS
#define IMAGE_SERVICES_ARE_ROOTS 0
#endif

namespace {

// Reads a built PE32 file and its link map and checks them without running the image. Each fixture
// test gets a fresh copy of the bytes from SetUp, which finds the header offsets that the other
// accessors count from, so nothing can be looked up before it has passed. The stack test takes
// another path: function addresses from the map and instructions from an objdump child process go
// into StackDepth, which walks the entry point and follows its direct calls. Budgets and paths
// come in as build-time macros.
std::vector<uint8_t> read_file(const char *path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class Pe32Image : public testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and makes GoogleTest skip the test body, so the tests may use
  // pe and optional unchecked.
  void SetUp() override {
    image = read_file(CAPSULE_HANDOFF_IMAGE);
    // 0x40 bytes is the DOS header, whose last four bytes, at 0x3C, hold the offset of the PE
    // signature read below.
    ASSERT_GE(image.size(), 0x40u) << "no image at " << CAPSULE_HANDOFF_IMAGE;
    ASSERT_EQ(u16(0), 0x5A4D) << "MZ";
    pe = u32(0x3C);
    ASSERT_EQ(u32(pe), 0x00004550u) << "PE\\0\\0";
    // The signature takes 4 bytes and the COFF file header 20, so the optional header starts 24
    // bytes on.
    optional = pe + 24;
    ASSERT_EQ(u16(optional), 0x010B) << "PE32 optional header";
  }

  uint16_t u16(size_t at) const {
    uint16_t value;
    // at() checks the last byte wanted and the pointer then steps back to the first, so a field
    // cut off by the end of the file throws instead of being read. memcpy allows any alignment but
    // keeps the host's byte order, so the host must be little-endian like the image.
    std::memcpy(&value, &image.at(at + 1) - 1, sizeof value);
    return value;
  }
  uint32_t u32(size_t at) const {
    uint32_t value;
    std::memcpy(&value, &image.at(at + 3) - 3, sizeof value);
    return value;
  }
  uint16_t section_count() const { return u16(pe + 6); }
  // The section table follows the optional header, whose size is the field at pe + 20. Headers are
  // 40 bytes each: with a 224-byte optional header, section 2 is at optional + 224 + 80.
  size_t section(unsigned index) const { return optional + u16(pe + 20) + 40 * index; }
  // Data directory entries: 1 is imports, 5 base relocations.
  uint32_t directory_size(unsigned index) const { return u32(optional + 96 + 8 * index + 4); }

  std::vector<uint8_t> image;
  size_t pe = 0;
  size_t optional = 0;
};

TEST_F(Pe32Image, IsAnIa32BootServiceDriver) {
  EXPECT_EQ(u16(pe + 4), 0x014C) << "machine i386";
  EXPECT_EQ(u16(optional + 68), 0x000B) << "subsystem EFI boot service driver";
}

TEST_F(Pe32Image, RunsInPlace) {
  // With equal alignments a section can sit at the same offset in the file as in memory, which
  // running in place depends on.
  EXPECT_EQ(u32(optional + 32), 32u) << "section alignment";
  EXPECT_EQ(u32(optional + 36), 32u) << "file alignment";
  EXPECT_GT(directory_size(5), 0u) << "base relocations";
  EXPECT_EQ(directory_size(1), 0u) << "imports";
  for (unsigned i = 0; i < section_count(); ++i) {
    // A section name fills 8 bytes, padded with NULs and unterminated at full length; c_str() in
    // the message cuts the padding off.
    std::string name(reinterpret_cast<const char *>(&image.at(section(i))), 8);
    EXPECT_EQ(u32(section(i) + 36) & 0x80000000u, 0u) << "writable section " << name.c_str();
  }
}

TEST_F(Pe32Image, EntersAtItsPeimEntry) {
  std::ifstream map(CAPSULE_HANDOFF_IMAGE_MAP);
  std::stringstream text;
  text << map.rdbuf();
  std::smatch base_match;
  std::smatch entry_match;
  std::string contents = text.str();
  ASSERT_TRUE(std::regex_search(contents, base_match, std::regex("Preferred load address is ([0-9A-Fa-f]+)")));
  ASSERT_TRUE(std::regex_search(contents, entry_match, std::regex(IMAGE_ENTRY R"(\s+([0-9A-Fa-f]+))")));
  uint64_t base = std::stoull(base_match[1], nullptr, 16);
  uint64_t entry = std::stoull(entry_match[1], nullptr, 16);
  EXPECT_EQ(u32(optional + 28), base) << "image base";
  EXPECT_EQ(u32(optional + 16), entry - base) << "entry point RVA";
}

TEST_F(Pe32Image, SizesForTheRecord) {
  // The code's own bytes: the virtual size of the executable sections, before file alignment.
  uint32_t code = 0;
  for (unsigned i = 0; i < section_count(); ++i) {
    if (u32(section(i) + 36) & 0x20000000u) code += u32(section(i) + 8);
  }
  std::cout << IMAGE_NAME ": image " << image.size() << " bytes (budget " << CAPSULE_HANDOFF_PE32_BUDGET
            << "), .text " << code << " bytes (budget " << CAPSULE_HANDOFF_TEXT_BUDGET << "; " << u32(optional + 4)
            << " with file alignment)\n";
  RecordProperty("image_bytes", static_cast<int>(image.size()));
  RecordProperty("code_bytes", static_cast<int>(code));
  EXPECT_LE(image.size(), size_t{CAPSULE_HANDOFF_PE32_BUDGET})
      << "the PE32 grew past its budget (firmware/budgets.cmake)";
  EXPECT_LE(code, uint32_t{CAPSULE_HANDOFF_TEXT_BUDGET}) << ".text grew past its budget (firmware/budgets.cmake)";
}

// The code symbols of the image, from the link map: address to name.
std::map<uint64_t, std::string> code_symbols() {
  std::ifstream map(CAPSULE_HANDOFF_IMAGE_MAP);
  std::map<uint64_t, std::string> symbols;
  // Matches symbols of the map's section 1 only and takes the 16-digit address, not the section
  // offset before the name. Where two symbols share an address, the later line's name stays.
  std::regex line(R"(^\s*0001:[0-9a-fA-F]+\s+(\S+)\s+([0-9a-fA-F]{16})\s)");
  for (std::string text; std::getline(map, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) symbols[std::stoull(match[2], nullptr, 16)] = match[1];
  }
  return symbols;
}

struct Instruction {
  uint64_t address;
  std::string mnemonic;
  std::string operands;
};

std::vector<Instruction> disassemble() {
  // The process id keeps test processes running side by side from overwriting each other's
  // listing.
  std::string out = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/image_test." +
                    std::to_string(getpid()) + ".s";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> arguments = {CAPSULE_HANDOFF_OBJDUMP, "-d", "--no-show-raw-insn", CAPSULE_HANDOFF_IMAGE};
  std::vector<char *> argv;
  // argv points into the strings of arguments, so that vector must stay unchanged until the spawn.
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::vector<Instruction> code;
  // If the spawn fails there is no instruction to parse and the result is empty, which the caller
  // asserts against. The wait comes before the listing is opened, so that it is read complete.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream listing(out);
  // Keeps lines such as "401000: pushl %ebp"; a heading such as "00401000 <_f>:" has no colon
  // right after its address and drops out.
  std::regex line(R"(^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$)");
  for (std::string text; std::getline(listing, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) code.push_back({std::stoull(match[1], nullptr, 16), match[2], match[3]});
  }
  std::remove(out.c_str());
  return code;
}

// Follows the stack pointer through each function in address order: pushes, pops, and
// adjustments by constants; a realignment counts at its worst. A call to another function
// of the image adds that function's deepest use; a call through the services table adds
// only its return address, since the service's own frame is not the module's.
class StackDepth {
 public:
  StackDepth(std::vector<Instruction> code, std::map<uint64_t, std::string> symbols)
      : code_(std::move(code)), symbols_(std::move(symbols)) {}

  // Returns the most bytes used below the function's return address, callees included. Results are
  // kept in depth_, so a function called from several places is walked once.
  int deepest(uint64_t function) {
    if (auto known = depth_.find(function); known != depth_.end()) return known->second;
    depth_[function] = 0;  // the module does not recurse; this only stops a runaway
    auto next = symbols_.upper_bound(function);
    // A function runs up to the next symbol's address; the last one has no upper limit.
    uint64_t end = next == symbols_.end() ? ~0ull : next->first;
    std::map<uint64_t, int> at_target;
    int depth = 0;
    int frame_base = 0;
    int deepest = 0;
    bool reachable = true;
    std::smatch match;
    for (const Instruction &i : code_) {
      if (i.address < function || i.address >= end) continue;
      // A jump seen earlier fixes the depth at its target, replacing whatever the code just above
      // left behind.
      if (auto target = at_target.find(i.address); target != at_target.end()) {
        depth = target->second;
        reachable = true;
      }
      if (!reachable) continue;
      const std::string &m = i.mnemonic;
      const std::string &o = i.operands;
      if (m == "pushl") depth += 4;
      if (m == "popl") depth -= 4;
      if (std::regex_match(o, match, std::regex(R"(\$(-?\d+), %esp)"))) {
        int value = std::stoi(match[1]);
        if (m == "subl") depth += value;
        if (m == "addl") depth -= value;
        // The stack pointer is a multiple of 4 here, so aligning to 16 (andl $-16) can drop it by
        // 12 at most: 16 - 4.
        if (m == "andl") depth += -value - 4;
      }
      if (m == "movl" && o == "%esp, %ebp") frame_base = depth;
      // An epilogue drops its locals by address, not by amount: with %ebp set at depth 4, leal
      // -12(%ebp), %esp gives depth 16 whatever it was before.
      if (m == "leal" && std::regex_match(o, match, std::regex(R"(-(\d+)\(%ebp\), %esp)"))) {
        depth = frame_base + std::stoi(match[1]);
      }
      deepest = std::max(deepest, depth);
      if (m == "calll") {
        int callee = 0;
        // A direct call's operand starts with its address, an indirect one's with "*", which
        // leaves callee at 0. The this-> is needed because the local deepest hides the method.
        if (std::regex_search(o, match, std::regex(R"(^0x([0-9a-f]+))")))
          callee = this->deepest(std::stoull(match[1], nullptr, 16));
        // The 4 is the return address: a call at depth 24 to a function that uses 40 reaches 68.
        deepest = std::max(deepest, depth + 4 + callee);
      }
      if (m[0] == 'j' && std::regex_search(o, match, std::regex(R"(^0x([0-9a-f]+))"))) {
        // emplace keeps the depth of the first jump recorded for a target.
        at_target.emplace(std::stoull(match[1], nullptr, 16), depth);
      }
      // Code after a return or jump does not continue from it. After an epilogue has popped to 0,
      // the next block must resume at its own jump's depth, say 24, so the walk skips ahead to a
      // recorded target.
      if (m == "retl" || m == "jmp" || m == "jmpl") reachable = false;
    }
    depth_[function] = deepest;
    return deepest;
  }

 private:
  std::vector<Instruction> code_;
  std::map<uint64_t, std::string> symbols_;
  std::map<uint64_t, int> depth_;
};

TEST(Pe32ImageStack, DeepestUseForTheRecord) {
  std::map<uint64_t, std::string> symbols = code_symbols();
  uint64_t entry = 0;
  for (const auto &[address, name] : symbols) {
    if (name == IMAGE_ENTRY) entry = address;
  }
  ASSERT_NE(entry, 0u) << "no entry point in the map";
  std::vector<Instruction> code = disassemble();
  ASSERT_FALSE(code.empty()) << "no disassembly from " << CAPSULE_HANDOFF_OBJDUMP;
  StackDepth stack(code, symbols);
  int deepest = stack.deepest(entry);
  for (const auto &[address, name] : symbols) {
    if (IMAGE_SERVICES_ARE_ROOTS) deepest = std::max(deepest, stack.deepest(address));
  }
  std::cout << IMAGE_NAME ": deepest stack use " << deepest
            << (IMAGE_SERVICES_ARE_ROOTS ? " bytes below the return address of its entry or a service (budget "
                                         : " bytes below the entry's return address (budget ")<< CAPSULE_HANDOFF_STACK_BUDGET << ")\n";
  RecordProperty("stack_bytes", deepest);
  EXPECT_GT(deepest, 0);
  EXPECT_LE(deepest, CAPSULE_HANDOFF_STACK_BUDGET)
      << "the deepest path needs more stack than its budget (firmware/budgets.cmake)";
}

}  // namespace
