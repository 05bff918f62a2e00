// Damaged copies of the shipped IA32 image, each with its entry point's first bytes
// replaced, run through the 32-bit simulator by the suite runner, as the image itself or
// dispatched from a flash image (in place, or relocated): each run must end in exit 1 with a
// report that names how it stopped and where in the image, and must leave the machine as it
// was.
// Beside them, a system that refuses ptrace must get one line and no run, never an
// unconfined one.
//
// Beside them, runs that place much memory: all a scenario may place, and a capsule in
// thousands of scattered pages, each run whole.
//
// And stand-in PEIMs whose notifications, fired from inside a service, call a service, which
// runs confined as it runs unconfined, and write over the stack above them, which harms only
// the PEIM; one that nests notifications without end or calls from its stack's top bytes; and
// one that calls code it wrote into its stack, a HOB, pool and pages, none of which runs.
//
//   confined_run_check SIMULATOR IMAGE STAND_IN_PEIMS
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../module_flash.h"
#include "../process.h"
#include "../suite_runner.h"
#include "records/capsule_handoff_file.h"
#include "report/names.h"
#include "sim/pe_loader.h"
#include "sim/platform.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// What a system call instruction the image makes would leave behind, in the run's folder.
const char kCreatedFile[] = "created";

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// call over `data` and pop its address into `reg` (0x58 + register number): the data's
// address without a relocation.
Bytes address_of_data(const Bytes &data, uint8_t pop) {
  return Bytes{0xE8} + le32(static_cast<uint32_t>(data.size())) + data + Bytes{pop};
}

const uint8_t kPopEax = 0x58, kPopEcx = 0x59, kPopEbx = 0x5B;

// mov eax, number; int 0x80; then jmp $, should the call ever return.
Bytes system_call(uint32_t number) { return Bytes{0xB8} + le32(number) + Bytes{0xCD, 0x80, 0xEB, 0xFE}; }

// creat("created", 0644)
Bytes create_file() {
  Bytes path(kCreatedFile, kCreatedFile + sizeof kCreatedFile);
  return address_of_data(path, kPopEbx) + Bytes{0xB9} + le32(0644) + system_call(8);
}

// The registers of write(2, "harm\n", 5), then `call` to make it.
Bytes write_to_stderr_by(const Bytes &call) {
  return address_of_data({'h', 'a', 'r', 'm', '\n'}, kPopEcx) + Bytes{0xBB} + le32(2) + Bytes{0xBA} + le32(5) +
         Bytes{0xB8} + le32(4) + call + Bytes{0xEB, 0xFE};
}

// write(2, "harm\n", 5) through int 0x80.
Bytes write_to_stderr() { return write_to_stderr_by({0xCD, 0x80}); }

// mprotect(its own page, 0x1000, read, write and run), then a write there.
Bytes unprotect_own_code() {
  return address_of_data({}, kPopEbx) + Bytes{0x81, 0xE3} + le32(0xFFFFF000) + Bytes{0xB9} + le32(0x1000) +
         Bytes{0xBA} + le32(7) + Bytes{0xB8} + le32(125) + Bytes{0xCD, 0x80, 0xC6, 0x03, 0x00, 0xEB, 0xFE};
}

// The address of the services table into eax, from the entry's second argument; then that of
// its first slot, InstallPpi, past the 24-byte header: a function of the simulator's own.
const Bytes kTableIntoEax = {0x8B, 0x44, 0x24, 0x08, 0x8B, 0x00};
const Bytes kFirstSlotIntoEax = kTableIntoEax + Bytes{0x8B, 0x40, 0x18};

struct Case {
  const char *name;
  Bytes code;  // laid over the entry point
  std::vector<std::string> options;
  const char *kind;  // stopped.kind; nullptr for a fault in guarded memory, which is no stop
  const char *signal;
  uint32_t instruction;            // the instruction the report names, as an offset from the entry
  std::optional<uint32_t> access;  // the address a fault names, likewise
  std::optional<uint32_t> call;    // the system call killed
  enum class Source { Image, FlashInPlace, FlashRelocated } source = Source::Image;
  // In place of the checks above, for a run whose stop or fault depends on the machine or on
  // where the simulator lies: the report's check.
  std::function<std::optional<std::string>(const json &report)> instead = nullptr;
  const char *exception = nullptr;  // stopped.exception, where the signal names one
};

// syscall and sysenter are illegal instructions in a 32-bit process on some processors, and
// a system call on others: either way stopped.
std::function<std::optional<std::string>(const json &)> stopped_by_illegal_instruction_or_call(uint32_t call) {
  return [call](const json &report) -> std::optional<std::string> {
    json stopped = report.is_object() ? report["stopped"] : json(nullptr);
    bool by_signal = stopped.is_object() && stopped["kind"] == "signal" && stopped["signal"] == "SIGILL";
    bool by_call = stopped.is_object() && stopped["kind"] == "system call" && stopped["system_call"] == call;
    if (by_signal || by_call) return std::nullopt;
    return "not stopped by SIGILL or for system call " + std::to_string(call) + ": " + stopped.dump();
  };
}

// A fault in guarded memory, where the address or the place lies outside what the test knows.
std::optional<std::string> faulted(const json &report) {
  if (!report.is_object() || !report["fault"].is_string()) return "the run did not fault: " + report.dump();
  if (!report["stopped"].is_null()) return "the run stopped: " + report["stopped"].dump();
  return std::nullopt;
}

std::vector<Case> cases() {
  Bytes write_own_code = address_of_data({}, kPopEax) + Bytes{0xC6, 0x00, 0x00};  // mov byte [eax], 0
  Bytes create = create_file();
  Bytes write = write_to_stderr();
  Bytes unprotect = unprotect_own_code();
  Bytes by_syscall = write_to_stderr_by({0x0F, 0x05});
  Bytes by_vdso = write_to_stderr_by({0x65, 0xFF, 0x15, 0x10, 0, 0, 0});  // call [gs:0x10]
  Bytes by_sysenter = write_to_stderr_by({0x0F, 0x34});
  // In 64-bit code, reached by a far return to the 64-bit code segment: mov eax, 60; syscall.
  Bytes far_into_64_bit = address_of_data({0xB8, 0x3C, 0, 0, 0, 0x0F, 0x05, 0xEB, 0xFE}, kPopEax) +
                          Bytes{0x6A, 0x33, 0x50, 0xCB};  // push 0x33; push eax; retf
  return {
      {"illegal_instruction", {0x0F, 0x0B}, {}, "signal", "SIGILL", 0, {}, {}, Case::Source::Image, nullptr,
       "#UD (invalid opcode)"},  // ud2
      // The processor's exceptions that are no access: named, with no address.
      {"halt", {0xF4}, {}, "signal", "SIGSEGV", 0, {}, {}, Case::Source::Image, nullptr, "#GP (general protection)"},
      {"clear_interrupts", {0xFA}, {}, "signal", "SIGSEGV", 0, {}, {}, Case::Source::Image, nullptr,
       "#GP (general protection)"},
      {"read_a_port", {0xE4, 0x60}, {}, "signal", "SIGSEGV", 0, {}, {}, Case::Source::Image, nullptr,
       "#GP (general protection)"},  // in al, 0x60
      {"interrupt_0x21", {0xCD, 0x21}, {}, "signal", "SIGSEGV", 0, {}, {}, Case::Source::Image, nullptr,
       "#GP (general protection)"},
      {"load_the_gdt", {0x0F, 0x01, 0x15, 0, 0, 0, 0}, {}, "signal", "SIGSEGV", 0, {}, {}, Case::Source::Image,
       nullptr, "#GP (general protection)"},  // lgdt [0]
      {"far_jump_to_selector_0x08", {0xEA, 0, 0, 0, 0, 0x08, 0}, {}, "signal", "SIGSEGV", 0, {}, {},
       Case::Source::Image, nullptr, "#GP (general protection)"},
      // pushfd; or dword [esp], EFLAGS.AC; popfd; mov eax, [esp+1]
      {"alignment_check", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x00, 0x04, 0x00, 0x9D, 0x8B, 0x44, 0x24, 0x01}, {},
       "signal", "SIGBUS", 9, {}, {}, Case::Source::Image, nullptr, "#AC (alignment check)"},
      {"divide_by_zero", {0x31, 0xC9, 0xF7, 0xF1}, {}, "signal", "SIGFPE", 2, {}, {}, Case::Source::Image, nullptr,
       "#DE (divide error)"},  // xor ecx, ecx; div ecx
      {"write_to_its_own_code", write_own_code, {}, "signal", "SIGSEGV", 6, 5, {}},
      {"read_of_address_0", {0xA1, 0, 0, 0, 0}, {}, nullptr, nullptr, 0, {}, {}},               // mov eax, [0]
      {"endless_loop", {0xEB, 0xFE}, {"--time-limit", "1"}, "time limit", nullptr, 0, {}, {}},  // jmp $
      {"system_call_creat", create, {}, "system call", "SIGSYS", static_cast<uint32_t>(create.size() - 4), {}, 8},
      {"allowed_call_made_by_the_image",
       write,
       {},
       "system call",
       "SIGSYS",
       static_cast<uint32_t>(write.size() - 4),
       {},
       4},
      // No route gives the image a call of its own: syscall (#UD on Intel, a 32-bit call on
      // AMD), the vDSO (not mapped for it, nor the thread data it is found through), and
      // mprotect, which only the parent may make.
      {"write_by_syscall_instruction", by_syscall, {}, nullptr, nullptr, 0, {}, {}, Case::Source::Image,
       stopped_by_illegal_instruction_or_call(4)},
      {"write_by_sysenter_instruction", by_sysenter, {}, nullptr, nullptr, 0, {}, {}, Case::Source::Image,
       stopped_by_illegal_instruction_or_call(4)},
      {"write_through_the_vdso", by_vdso, {}, nullptr, nullptr, 0, {}, {}, Case::Source::Image, faulted},
      {"system_call_from_64_bit_code", far_into_64_bit, {}, nullptr, nullptr, 0, {}, {}, Case::Source::Image,
       [](const json &report) -> std::optional<std::string> {
         json stopped = report.is_object() ? report["stopped"] : json(nullptr);
         if (stopped.is_object() && stopped["kind"] == "system call" && stopped["signal"] == "SIGSYS") return std::nullopt;
         return "not stopped for a system call: " + stopped.dump();
       }},
      {"mprotect_then_write_own_code", unprotect, {}, "system call", "SIGSYS",
       static_cast<uint32_t>(unprotect.size() - 7), {}, 125},
      // Nothing of the platform's is the image's to change or run: the services table it
      // reads lies on a read-only page, and the simulator's own code is not there at all.
      {"write_to_the_services_table", kTableIntoEax + Bytes{0xC7, 0x00, 0, 0, 0, 0}, {}, nullptr, nullptr, 0, {}, {},
       Case::Source::Image,
       [](const json &report) -> std::optional<std::string> {
         if (auto problem = faulted(report)) return problem;
         // Just after the services pointer, in the top page of the Foundation's own pages.
         if (report["fault"] != "0x0FBFF004") return "the fault is at " + report["fault"].dump();
         return std::nullopt;
       }},
      // A service reads its return address and arguments where the PEIM's stack pointer says:
      // where nothing was placed, it faults there, and nothing runs.
      {"service_on_a_stack_where_nothing_was_placed",
       kTableIntoEax + Bytes{0xBC} + le32(0x30000000) + Bytes{0xFF, 0x60, 0x28},  // mov esp, ...; jmp [eax+0x28]
       {}, nullptr, nullptr, 0, {}, {}, Case::Source::Image,
       [](const json &report) -> std::optional<std::string> {
         if (auto problem = faulted(report)) return problem;
         if (report["fault"] != "0x30000000" || !report["fault_instruction"].is_null())
           return "not refused at the stack pointer: " + report.dump();
         return std::nullopt;
       }},
      {"write_to_the_simulators_code", kFirstSlotIntoEax + Bytes{0xC6, 0x00, 0x00}, {}, nullptr, nullptr, 0, {}, {},
       Case::Source::Image, faulted},
      {"jump_into_the_simulators_code", kFirstSlotIntoEax + Bytes{0x40, 0xFF, 0xE0}, {}, nullptr, nullptr, 0, {}, {},
       Case::Source::Image,
       [](const json &report) -> std::optional<std::string> {
         if (auto problem = faulted(report)) return problem;
         if (report["fault_instruction"]["address"] != report["fault"])
           return "the fault is not where it jumped: " + report.dump();
         if (report["fault_instruction"]["place"].get<std::string>().rfind("outside the image", 0) != 0)
           return "the jump ended in the image: " + report["fault_instruction"].dump();
         return std::nullopt;
       }},
      // The module's TE image dispatched from flash, damaged the same way.
      {"flash_illegal_instruction", {0x0F, 0x0B}, {}, "signal", "SIGILL", 0, {}, {}, Case::Source::FlashInPlace},
      {"flash_system_call_creat",
       create,
       {},
       "system call",
       "SIGSYS",
       static_cast<uint32_t>(create.size() - 4),
       {},
       8,
       Case::Source::FlashInPlace},
      {"flash_relocated_endless_loop",
       {0xEB, 0xFE},
       {"--time-limit", "1"},
       "time limit",
       nullptr,
       0,
       {},
       {},
       Case::Source::FlashRelocated},
      // A fault names its instruction in the PEIM's file, or in the copy of a relocated one.
      {"flash_read_of_address_0", {0xA1, 0, 0, 0, 0}, {}, nullptr, nullptr, 0, {}, {}, Case::Source::FlashInPlace},
      {"flash_relocated_read_of_address_0", {0xA1, 0, 0, 0, 0}, {}, nullptr, nullptr, 0, {}, {},
       Case::Source::FlashRelocated},
  };
}

using Run = capsule_test::ProcessResult;

// A seccomp filter that makes each of `calls` fail with EPERM, as a system that forbids them
// does (ptrace; or the limits, setrlimit and prlimit64).
void refuse(const std::vector<uint32_t> &calls) {
  if (calls.empty()) return;
  std::vector<sock_filter> program = {{BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)}};
  for (uint32_t call : calls) {
    program.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0, 1, call});
    program.push_back({BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | EPERM});
  }
  program.push_back({BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW});
  sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
    _exit(126);
}

// Runs the simulator in `folder`, its output kept in files there; `fixed_layout` turns off
// address-space randomization, so that the simulator's own pages lie where a test names them.
Run run_in(const fs::path &folder, const std::vector<std::string> &arguments, const std::vector<uint32_t> &refused,
           bool fixed_layout = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    if (fixed_layout && personality(ADDR_NO_RANDOMIZE) == -1) _exit(126);
    int out = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    refuse(refused);
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Run run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = capsule_test::slurp((folder / "out").string());
  run.err = capsule_test::slurp((folder / "err").string());
  return run;
}

class Check {
 public:
  explicit Check(std::string name) : name_(std::move(name)) {}
  void expect(bool holds, const std::string &what) {
    if (holds) return;
    std::cout << "FAILED " << name_ << ": " << what << "\n";
    ok_ = false;
  }
  void equal(const json &actual, const json &expected, const std::string &what) {
    expect(actual == expected, what + " is " + actual.dump() + ", expected " + expected.dump());
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = true;
};

json field(const json &report, std::initializer_list<const char *> path) {
  const json *at = &report;
  for (const char *key : path) {
    if (at->is_null()) return nullptr;  // an absent object has absent fields
    if (!at->is_object() || !at->contains(key)) return "(missing)";
    at = &(*at)[key];
  }
  return *at;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: confined_run_check SIMULATOR IMAGE STAND_IN_PEIMS\n";
    return 2;
  }
  std::string simulator = fs::absolute(argv[1]).string();
  std::string image_text = capsule_test::slurp(argv[2]);
  Bytes original(image_text.begin(), image_text.end());
  capsule_sim::Pe32Image image{Bytes(original)};
  const capsule_sim::PeSection *text = image.section_at(image.entry_point());
  if (text == nullptr) {
    std::cout << "FAILED: the entry point lies in no section of " << argv[2] << "\n";
    return 1;
  }
  uint32_t entry_in_file = text->raw_offset + (image.entry_point() - text->virtual_address);
  auto place_in = [&](Case::Source source, uint32_t offset) {
    std::string in_section = text->name + "+" + capsule_sim::hex(image.entry_point() - text->virtual_address + offset);
    switch (source) {
      case Case::Source::Image:
        return in_section;
      case Case::Source::FlashInPlace:
        return "PEIM " + capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + ", " + in_section;
      case Case::Source::FlashRelocated:
        // The module is the only PEIM copied, to the first of the Foundation's pages.
        return "the Foundation's shadow area+" + capsule_sim::hex(image.entry_point() + offset);
    }
    return in_section;
  };
  auto place = [&](uint32_t offset) { return place_in(Case::Source::Image, offset); };
  fs::path work = fs::temp_directory_path() / ("confined_run_check." + std::to_string(getpid()));

  // The damaged copies, each in a folder of its own, run through the suite runner's confined
  // way: each checked against how its case must stop, not against the host.
  int failed = 0;
  const std::vector<Case> all = cases();
  capsule_suite::Suite suite;
  suite.simulator = simulator;
  suite.scratch = work / "runner";
  for (const Case &c : all) {
    Check check(c.name);
    fs::path folder = work / c.name;
    fs::create_directories(folder);
    // The patch must lie in the entry's section, over no relocation (which would change it).
    uint32_t start = image.entry_point(), end = start + static_cast<uint32_t>(c.code.size());
    check.expect(end - text->virtual_address <= text->raw_size, "the patch runs past " + text->name);
    for (uint32_t relocation : image.relocations())
      check.expect(relocation + 4 <= start || relocation >= end,
                   "the patch lies over the relocation at " + capsule_sim::hex(relocation));
    if (!check.ok()) {
      ++failed;
      continue;
    }
    Bytes damaged = original;
    std::copy(c.code.begin(), c.code.end(), damaged.begin() + entry_in_file);
    std::vector<std::string> arguments = {"--json"};
    if (c.source == Case::Source::Image) {
      capsule_test::write_bytes((folder / "damaged.efi").string(), damaged);
      arguments.insert(arguments.end(), {"--image", "damaged.efi"});
    } else {
      capsule_test::write_bytes((folder / "damaged.fd").string(), capsule_test::module_flash(damaged).image);
      arguments.insert(arguments.end(), {"--flash", "damaged.fd"});
      if (c.source == Case::Source::FlashRelocated) arguments.push_back("--shadow");
    }
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    suite.cases.push_back({c.name, arguments, {}, true, folder});
  }
  capsule_suite::Way confined;
  confined.name = "confined";
  confined.alone = [](const capsule_suite::Case &) { return true; };
  confined.check = [&](const capsule_suite::Case &run_case,
                       const capsule_test::ProcessResult &run) -> std::optional<std::string> {
    const Case &c = *std::find_if(all.begin(), all.end(), [&](const Case &one) { return run_case.name == one.name; });
    Check check(c.name);
    json report = json::parse(run.out, nullptr, false);
    check.equal(run.exit_status, 1, "the exit status");
    check.equal(run.err, "", "standard error");
    if (c.instead) {
      if (auto problem = c.instead(report)) check.expect(false, *problem);
    } else if (c.kind == nullptr) {
      check.equal(field(report, {"fault"}), "0x00000000", "the fault");
      check.equal(field(report, {"fault_instruction", "place"}), place_in(c.source, c.instruction),
                  "the faulting instruction");
      check.equal(field(report, {"stopped"}), nullptr, "stopped");
    } else {
      check.equal(field(report, {"stopped", "kind"}), c.kind, "the kind of stop");
      check.equal(field(report, {"stopped", "signal"}), c.signal ? json(c.signal) : json(nullptr), "the signal");
      check.equal(field(report, {"stopped", "instruction", "place"}), place_in(c.source, c.instruction),
                  "the instruction");
      check.equal(field(report, {"stopped", "access", "place"}),
                  c.access ? json(place_in(c.source, *c.access)) : json(nullptr), "the access");
      check.equal(field(report, {"stopped", "system_call"}), c.call ? json(*c.call) : json(nullptr), "the system call");
      if (c.exception) check.equal(field(report, {"stopped", "exception"}), c.exception, "the exception");
      // The platform's records up to the stop: the damage lies at the entry, so none.
      check.equal(field(report, {"calls"}), c.source == Case::Source::Image ? json::array() : json(nullptr),
                  "the calls made before the stop");
    }
    // A stopped PEIM ends the dispatch, as a fault does: its verdict and run are kept.
    const json &dispatch = report.is_object() && report.contains("dispatch") ? report["dispatch"] : json(nullptr);
    if (c.source == Case::Source::Image) {
      check.equal(dispatch, nullptr, "the dispatch of a run from an image");
    } else if (c.kind != nullptr) {
      check.expect(dispatch.is_object() && !dispatch["volumes"].empty() && dispatch["peims"].size() == 1,
                   "the dispatch lacks its volume or its PEIM: " + dispatch.dump());
      json peim = dispatch.is_object() && dispatch["peims"].size() == 1 ? dispatch["peims"][0] : json(nullptr);
      check.equal(field(peim, {"name"}), capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid), "the PEIM");
      check.expect(field(peim, {"expression"}).is_array(), "the PEIM's expression is not kept");
      check.equal(field(peim, {"satisfied"}), true, "the PEIM's verdict");
      check.equal(field(peim, {"outcome"}), "ran", "the PEIM's outcome");
      check.equal(field(peim, {"pass"}), 1, "the PEIM's pass");
      check.equal(field(peim, {"calls"}), 0, "the PEIM's calls before the stop");
      for (const char *none : {"status", "fault"})
        check.equal(field(peim, {none}), nullptr, std::string("the stopped PEIM's ") + none);
      check.equal(field(dispatch, {"order"}), json::array({capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid)}),
                  "the order");
      check.equal(field(dispatch, {"passes"}), 1, "the passes");
    }
    check.expect(!fs::exists(run_case.folder / kCreatedFile), "the image created a file");
    if (check.ok()) return std::nullopt;
    return "--- stdout\n" + run.out + "--- stderr\n" + run.err;
  };
  capsule_suite::WayFigures figures = capsule_suite::run_suite(suite, {confined})[0];
  for (const capsule_suite::Difference &difference : figures.differences) std::cout << difference.way;
  for (const auto &[name, why] : figures.unplaced) std::cout << "FAILED " << name << ": not placed: " << why << "\n";
  failed += static_cast<int>(figures.differences.size() + figures.unplaced.size());

  // The words of a stop, in the text report.
  {
    Check check("text_report");
    fs::path folder = work / "illegal_instruction";
    Run run = run_in(folder, {simulator, "--image", "damaged.efi"}, {});
    check.equal(run.exit_status, 1, "the exit status");
    check.expect(run.out.find("Service calls before the stop:\n  none\n") != std::string::npos &&
                     run.out.find("Result: stopped by SIGILL (Illegal instruction), the processor's #UD (invalid opcode) at 0x") != std::string::npos &&
                     run.out.find("(" + place(0) + ")\n") != std::string::npos,
                 "the report lacks the signal or the place:\n" + run.out);
    // A stopped dispatch, likewise, with its flash and its PEIM kept.
    run = run_in(work / "flash_illegal_instruction", {simulator, "--flash", "damaged.fd"}, {});
    check.equal(run.exit_status, 1, "the exit status of the dispatch");
    for (const std::string &words :
         {std::string("  ") + "dependency: ", std::string("; 0 service calls, then stopped before it returned\n"),
          std::string("  1 pass; 1 PEIM ran, 0 not dispatched\n"),
          std::string("Why: a PEIM did not return from its entry point; the dispatch above is all that ran before it "
                      "was stopped\n"),
          "(PEIM " + capsule_sim::guid_text(gCapsuleHandoffPeiFileGuid) + ", " + place(0) + ")\n"})
      check.expect(run.out.find(words) != std::string::npos, "the dispatch's report lacks " + words + ":\n" + run.out);
    if (!check.ok()) ++failed;
  }

  // Without ptrace there is no confinement, and so no run.
  {
    Check check("ptrace_refused");
    fs::path folder = work / "ptrace_refused";
    fs::create_directories(folder);
    Run run = run_in(folder, {simulator, "--image", fs::absolute(argv[2]).string()}, {__NR_ptrace});
    check.equal(run.exit_status, 2, "the exit status");
    check.equal(run.out, "", "standard output");
    check.expect(run.err.find("cannot be run confined, so it is not run") != std::string::npos &&
                     run.err.find("(ptrace)") != std::string::npos && run.err.find('\n') == run.err.size() - 1,
                 "standard error is not the one line that says so: " + run.err);
    if (!check.ok()) ++failed;
  }

  // Where the confined child cannot cap its address space and time, it does not run either:
  // an uncapped child could grow past what the parent strips from it.
  {
    Check check("limits_refused");
    fs::path folder = work / "limits_refused";
    fs::create_directories(folder);
    Run run = run_in(folder, {simulator, "--image", fs::absolute(argv[2]).string()}, {__NR_setrlimit, __NR_prlimit64});
    check.equal(run.exit_status, 2, "the exit status");
    check.equal(run.out, "", "standard output");
    check.expect(run.err.find("cannot be run confined, so it is not run") != std::string::npos &&
                     run.err.find("(setrlimit)") != std::string::npos && run.err.find('\n') == run.err.size() - 1,
                 "standard error is not the one line that says so: " + run.err);
    if (!check.ok()) ++failed;
  }

  // A data block over the simulator's own first page (where a 32-bit position-independent
  // binary loads without randomization): the confined image has none of the simulator's
  // pages, so its read faults there, as where nothing was placed.
  {
    Check check("data_block_over_the_simulators_own_pages");
    fs::path folder = work / "own_pages";
    fs::create_directories(folder);
    std::ofstream(folder / "scenario.json")
        << R"({"memory": [{"address": "0x102000", "descriptors": [["0x1001", "0x56555000"], [0, 0]]}],)"
        << R"( "variable": "0x102000"})";
    Run run = run_in(folder, {simulator, "--image", fs::absolute(argv[2]).string(), "scenario.json"}, {}, true);
    check.equal(run.exit_status, 1, "the exit status");
    check.expect(run.out.find("Result: the run faulted at 0x56555014 (guarded memory)") != std::string::npos &&
                     run.out.find("Why: the module read 0x56555014, where nothing was placed") != std::string::npos,
                 "the read of the simulator's own page did not fault:\n" + run.out + run.err);
    if (!check.ok()) ++failed;
  }

  // A scenario that places all the memory a scenario may, 256 MiB, as one capsule of one
  // data block, which the module copies into 65,535 pages: the child's map holds every run of
  // placed and allocated pages, and the process stays far below the system's limit on
  // mappings, which a mapping a page would pass.
  {
    Check check("capsule_of_256_mib");
    fs::path folder = work / "large";
    fs::create_directories(folder);
    std::ofstream(folder / "scenario.json")
        << R"({"memory": [{"address": "0x102000", "descriptors": [["0x0FFFF000", "0x20000000"], [0, 0]]},)"
        << R"( {"address": "0x20000000", "capsule": {"guid": "3B6686BD-0D76-4030-B70E-B5519E2FC5A0",)"
        << R"( "flags": 65536, "size": 268431360}}], "variable": "0x102000"})";
    Run run = run_in(folder, {simulator, "--json", "--image", fs::absolute(argv[2]).string(), "scenario.json"}, {}, false);
    json report = json::parse(run.out, nullptr, false);
    check.equal(run.exit_status, 0, "the exit status");
    check.equal(run.err, "", "standard error");
    check.equal(field(report, {"status_name"}), "EFI_SUCCESS", "the status");
    check.equal(field(report, {"allocations"}),
                json::array({{{"memory_type", 6}, {"pages", 65535}, {"address", "0x10001000"}}}), "the allocations");
    check.equal(field(report, {"copies"}),
                json::array({{{"destination", "0x10001000"}, {"source", "0x20000000"}, {"length", "0x0FFFF000"}}}),
                "the copies");
    check.equal(field(report, {"handed_off"}), "0x10001000", "the capsule handed off");
    check.equal(field(report, {"stopped"}), nullptr, "stopped");
    if (!check.ok()) ++failed;
  }

  // A capsule scattered over 2,048 data blocks, every other page: each block's page is a
  // mapping of its own, and the child's map, much longer than the PEIM's stack, is read
  // whole, for the image and for the dispatch from flash alike.
  {
    Check check("capsule_in_2048_scattered_pages");
    fs::path folder = work / "scattered";
    fs::create_directories(folder);
    const uint32_t blocks = 2048, first = 0x01000000;
    json descriptors = json::array();
    json memory = json::array();
    for (uint32_t block = 0; block < blocks; ++block) {
      std::string page = capsule_sim::hex(first + block * 0x2000);
      descriptors.push_back({"0x1000", page});
      if (block > 0) memory.push_back({{"address", page}, {"bytes", "00"}});
    }
    descriptors.push_back({0, 0});
    memory.push_back({{"address", "0x102000"}, {"descriptors", descriptors}});
    memory.push_back({{"address", capsule_sim::hex(first)},
                      {"capsule", {{"guid", "3B6686BD-0D76-4030-B70E-B5519E2FC5A0"}, {"flags", 65536}, {"size", 4096}}}});
    std::ofstream(folder / "scenario.json") << json({{"memory", memory}, {"variable", "0x102000"}}).dump();
    capsule_test::write_bytes((folder / "module.fd").string(), capsule_test::module_flash(original).image);
    for (const std::vector<std::string> &way :
         {std::vector<std::string>{"--image", fs::absolute(argv[2]).string()}, {"--flash", "module.fd"}}) {
      std::vector<std::string> arguments = {simulator, "--json"};
      arguments.insert(arguments.end(), way.begin(), way.end());
      arguments.push_back("scenario.json");
      Run run = run_in(folder, arguments, {}, false);
      json report = json::parse(run.out, nullptr, false);
      check.equal(run.exit_status, 1, way[0] + ": the exit status");
      check.equal(run.err, "", way[0] + ": standard error");
      check.equal(field(report, {"status_name"}), "EFI_NOT_FOUND", way[0] + ": the status");
      check.equal(field(report, {"reason"}),
                  "the capsule spans 2048 data blocks; only a single-block capsule is taken up", way[0] + ": the reason");
      check.equal(field(report, {"allocations"}), json::array(), way[0] + ": the allocations");
    }
    if (!check.ok()) ++failed;
  }

  // The stand-in registers a notification, installs and reinstalls its PPI: each time the
  // notification fires, from inside InstallPpi and ReInstallPpi, it calls LocatePpi. The
  // parent calls into the child from inside a service, and the child's service from inside
  // that call is done below the first.
  {
    Check check("notification_calling_a_service");
    fs::path folder = work / "notifying";
    fs::create_directories(folder);
    Run run = run_in(folder, {simulator, "--json", "--image", (fs::absolute(argv[3]) / "installs_ppis.efi").string()},
                     {});
    json report = json::parse(run.out, nullptr, false);
    check.equal(field(report, {"status"}), "0x00000000", "the status");
    check.equal(field(report, {"calls"}),
                json::array({"NotifyPpi", "InstallPpi", "LocatePpi", "ReInstallPpi", "LocatePpi", "LocatePpi",
                             "LocatePpi", "ReInstallPpi"}),
                "the calls");
    check.equal(field(report, {"stopped"}), nullptr, "stopped");
    check.equal(run.err, "", "standard error");
    if (!check.ok()) ++failed;
  }

  // The notification fills what lies above its frame: on a board, the frames of InstallPpi.
  // Here the services run on the parent's own stack, so what it fills is the PEIM's own stack,
  // up to the read-only page above it, where its own write faults.
  {
    Check check("notification_writing_over_its_callers_frames");
    fs::path folder = work / "trampling";
    fs::create_directories(folder);
    Run run = run_in(
        folder, {simulator, "--json", "--image", (fs::absolute(argv[3]) / "tramples_its_callers_frames.efi").string()},
        {});
    json report = json::parse(run.out, nullptr, false);
    check.equal(run.exit_status, 1, "the exit status");
    check.equal(field(report, {"calls"}), json::array({"NotifyPpi", "InstallPpi"}), "the calls");
    check.equal(field(report, {"fault"}), "0x0FBFE000", "the fault");
    json place = field(report, {"fault_instruction", "place"});
    check.expect(place.is_string() && place.get<std::string>().rfind(".text+", 0) == 0,
                 "the fault is not the PEIM's own write: " + place.dump());
    check.equal(run.err, "", "standard error");
    if (!check.ok()) ++failed;
  }

  // What a service uses on the PEIM's behalf is bounded as on the emulated PC, and reaching
  // the bound is the PEIM's fault, never the simulator's crash or abort: notifications that
  // reinstall their PPI without end, their stack pointer set back each time (the service called
  // above the call that fired them) or growing (the 33rd nested call, at the notification); a
  // service called from the stack's top 4 or 8 bytes, given no services pointer. The calls
  // before it, and the bound each report names in words, are the emulated PC's
  // (tests/machine_hostile_test.cpp).
  struct Bound {
    const char *name;
    const char *boot_mode;
    size_t calls;
    // Where the fault's instruction lies: in the simulator's service called, in the PEIM's
    // code, or none (at the notification the 33rd nested call would have run).
    const char *place;
    const char *bound;  // its name in the report, none for a fault at no bound
    const char *words;  // and the words the report gives it
    bool from_flash = false;  // dispatched from a flash image in its module's place, not run as an image
  } bounds[] = {
      {"reinstalling_at_one_place", "0x100", 4, "in capsule-handoff-sim", "service_frames",
       "a notification called a service with its stack pointer above where the service that fired it was called, "
       "over that service's frames, which the Foundation does not allow"},
      {"reinstalling_the_stack_growing", "0x101", 34, nullptr, "call_nesting",
       "calls into the PEIM nested 32 deep (its entry and the notifications its service calls fired), the most the "
       "Foundation allows"},
      {"a_service_from_the_top_4_bytes", "0x102", 1, "in capsule-handoff-sim", nullptr, nullptr},
      {"a_service_from_the_top_8_bytes", "0x103", 1, "in capsule-handoff-sim", nullptr, nullptr},
      // At the guard page below the PEIM's stack, by its own push; the emulated PC faults
      // there 8 KiB sooner, when the room a service keeps below its call runs out (1194 calls).
      {"a_service_at_every_level_of_a_recursion", "0x104", 1365, ".text+", nullptr, nullptr},
      // The same bounds in a dispatch from flash, named for the PEIM that reached them too; the
      // function the call past the nesting bound would have reached lies in read-only flash,
      // where a fault is no write.
      {"flash_reinstalling_at_one_place", "0x100", 4, "in capsule-handoff-sim", "service_frames",
       "a notification called a service with its stack pointer above where the service that fired it was called, "
       "over that service's frames, which the Foundation does not allow",
       true},
      {"flash_reinstalling_the_stack_growing", "0x101", 34, nullptr, "call_nesting",
       "calls into the PEIM nested 32 deep (its entry and the notifications its service calls fired), the most the "
       "Foundation allows",
       true},
  };
  const std::string nests_services = (fs::absolute(argv[3]) / "nests_services.efi").string();
  for (const Bound &bound : bounds) {
    Check check(bound.name);
    fs::path folder = work / bound.name;
    fs::create_directories(folder);
    std::ofstream(folder / "scenario.json") << R"({"boot_mode": ")" << bound.boot_mode << R"("})";
    std::vector<std::string> arguments = {simulator, "--json", "--image", nests_services, "scenario.json"};
    if (bound.from_flash) {
      capsule_test::write_bytes((folder / "nests.fd").string(),
                                capsule_test::module_flash(capsule_test::read_bytes(nests_services)).image);
      arguments = {simulator, "--json", "--flash", "nests.fd", "scenario.json"};
    }
    Run run = run_in(folder, arguments, {});
    json report = json::parse(run.out, nullptr, false);
    check.equal(run.exit_status, 1, "the exit status");
    check.equal(field(report, {"calls"}).size(), bound.calls, "the number of calls");
    check.equal(field(report, {"stopped"}), nullptr, "stopped");
    json stack = field(report, {"stack_bytes"});
    check.expect(stack.is_number() && stack.get<uint64_t>() < 0x10000,
                 "the stack figure is not the PEIM's own depth: " + stack.dump());
    json fault = field(report, {"fault"});
    check.expect(fault.is_string(), "no fault: " + run.out);
    json place = field(report, {"fault_instruction", "place"});
    if (bound.place) {
      check.expect(place.is_string() && place.get<std::string>().find(bound.place) != std::string::npos,
                   "the fault's instruction is not " + std::string(bound.place) + ": " + place.dump());
    } else {
      check.equal(field(report, {"fault_instruction"}), nullptr, "the fault's instruction");
    }
    if (bound.bound) {
      check.equal(field(report, {"bound", "name"}), bound.bound, "the bound");
      check.equal(field(report, {"bound", "words"}), bound.words, "the bound's words");
      json reason = field(report, {"reason"});
      check.expect(reason.is_string() && reason.get<std::string>().rfind("the PEIM reached a bound", 0) == 0,
                   "the reason is not the bound's: " + reason.dump());
      if (bound.from_flash) {
        json peims = field(report, {"dispatch", "peims"});
        bool named = peims.is_array() && std::any_of(peims.begin(), peims.end(), [&](const json &peim) {
                       return peim.value("bound", json()) == bound.bound;
                     });
        check.expect(named, "no PEIM of the dispatch names the bound: " + peims.dump());
      }
    } else {
      check.equal(field(report, {"bound"}), nullptr, "the bound");
    }
    check.equal(run.err, "", "standard error");
    if (!check.ok()) ++failed;
  }

  // Nothing the PEIM may write holds code here either: a call into what it wrote to its stack,
  // a HOB it created, pool or pages it allocated faults at the first byte written, an
  // instruction fetch, at the address the emulated PC faults at but for the stack, which lies
  // elsewhere there (tests/machine_hostile_test.cpp); the calls before it are kept.
  const capsule_sim::Layout layout;
  struct WrittenCode {
    const char *name;
    const char *boot_mode;
    const char *fault;  // none: on the PEIM's stack
    size_t calls;
  } written[] = {
      {"code_written_to_its_stack", "0x100", nullptr, 1},
      {"code_written_to_a_hob", "0x101", "0x0FF00040", 2},
      {"code_written_to_pool", "0x102", "0x0FF00040", 2},
      {"code_written_to_pages", "0x103", "0x1FFFF000", 2},
  };
  const std::string written_code = (fs::absolute(argv[3]) / "runs_written_code.efi").string();
  for (const WrittenCode &c : written) {
    Check check(c.name);
    fs::path folder = work / c.name;
    fs::create_directories(folder);
    std::ofstream(folder / "scenario.json") << R"({"boot_mode": ")" << c.boot_mode << R"("})";
    std::string text = capsule_test::slurp(written_code);
    capsule_test::write_bytes((folder / "written.fd").string(),
                              capsule_test::module_flash(Bytes(text.begin(), text.end())).image);
    // As the image, and dispatched from flash in place, as the emulated PC runs it.
    for (const std::vector<std::string> &way :
         {std::vector<std::string>{"--image", written_code}, std::vector<std::string>{"--flash", "written.fd"}}) {
      std::vector<std::string> arguments = {simulator, "--json"};
      arguments.insert(arguments.end(), way.begin(), way.end());
      arguments.push_back("scenario.json");
      Run run = run_in(folder, arguments, {});
      json report = json::parse(run.out, nullptr, false);
      const std::string on = way[0] + ": ";
      check.equal(run.exit_status, 1, on + "the exit status");
      check.equal(run.err, "", on + "standard error");
      check.equal(field(report, {"stopped"}), nullptr, on + "stopped");
      check.equal(field(report, {"status"}), nullptr, on + "the status");
      check.equal(field(report, {"calls"}).size(), c.calls, on + "the number of calls");
      json fault = field(report, {"fault"});
      check.expect(fault.is_string(), on + "no fault: " + run.out);
      std::string at = fault.is_string() ? fault.get<std::string>() : "";
      if (c.fault) {
        check.equal(fault, c.fault, on + "the fault");
      } else {
        uint32_t address = fault.is_string() ? static_cast<uint32_t>(std::stoul(at, nullptr, 16)) : 0;
        check.expect(address >= layout.stack_bottom() && address < layout.stack_top(),
                     on + "the fault is not on the PEIM's stack: " + at);
      }
      check.equal(field(report, {"fault_instruction", "address"}), fault, on + "the faulting instruction");
      json reason = field(report, {"reason"});
      check.expect(reason.is_string() && reason.get<std::string>().rfind("the module ran code at " + at + ", ", 0) == 0,
                   on + "the reason is not a fetch at the fault: " + reason.dump());
    }
    if (!check.ok()) ++failed;
  }

  fs::remove_all(work);
  size_t total = all.size() + 5 + std::size(bounds) + std::size(written);
  std::cout << "confined runs: " << total - failed << " of " << total << " cases as expected\n";
  return failed == 0 ? 0 : 1;
}
