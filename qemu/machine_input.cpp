// The input of one boot of the emulated-PC test firmware (a test harness, not product).
#include "qemu/machine_input.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "machine/memory_layout.h"
#include "report/names.h"

namespace capsule_machine {

namespace {

template <typename T>
void append(std::vector<uint8_t> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(value));
}

void append_entry(std::vector<uint8_t> &out, uint16_t type, uint32_t length) {
  append(out, MACHINE_INPUT_ENTRY{type, 0, length});
}

using PageIterator = std::map<uint32_t, std::vector<uint8_t>>::const_iterator;

// One entry holds at most this many pages, so that its length fits in 32 bits.
constexpr uint32_t kPagesPerEntry = 0x10000;

// The end of the run of consecutive pages that starts at `first`.
PageIterator run_end(PageIterator first, PageIterator end) {
  PageIterator next = first;
  uint32_t expected = first->first;
  while (next != end && next->first == expected && expected - first->first < kPagesPerEntry * kPageSize) {
    ++next;
    expected += kPageSize;
    if (expected == 0) break;  // the top page ends the address space
  }
  return next;
}

// A run of at least this many consecutive pages that hold the same bytes goes as one page.
constexpr uint32_t kRepeatedFrom = 4;

// The end of the run of consecutive pages from `first` on that hold the bytes `first` holds.
PageIterator repeated_end(PageIterator first, PageIterator end) {
  PageIterator next = std::next(first);
  uint32_t expected = first->first + kPageSize;
  while (next != end && expected != 0 && next->first == expected && next->second == first->second &&
         expected - first->first < kPagesPerEntry * kPageSize) {
    ++next;
    expected += kPageSize;
  }
  return next;
}

bool repeats(PageIterator first, PageIterator end) {
  return static_cast<size_t>(std::distance(first, repeated_end(first, end))) >= kRepeatedFrom;
}

}  // namespace

bool MachineInput::place(uint32_t address, std::span<const uint8_t> bytes) {
  if (!LiesBelow4GB(address, bytes.size())) return false;
  // A page at a time: a capsule of tens of MiB is placed in a blink.
  uint64_t at = address;
  for (size_t done = 0; done < bytes.size();) {
    auto page = static_cast<uint32_t>(at & ~uint64_t{kPageSize - 1});
    size_t piece = std::min<size_t>(bytes.size() - done, page + uint64_t{kPageSize} - at);
    std::vector<uint8_t> &contents = pages[page];
    contents.resize(kPageSize);
    std::copy(bytes.begin() + static_cast<ptrdiff_t>(done), bytes.begin() + static_cast<ptrdiff_t>(done + piece),
              contents.begin() + static_cast<ptrdiff_t>(at - page));
    done += piece;
    at += piece;
  }
  return true;
}

std::optional<std::string> check_pages(const MachineInput &input) {
  using capsule_sim::hex32;
  for (const auto &[page, contents] : input.pages) {
    if (page % kPageSize != 0 || contents.size() != kPageSize) return "page " + hex32(page) + " is not a whole page";
    if (MachinePageInHarness(page)) {
      return "page " + hex32(page) + " lies in the test firmware's own memory (" + hex32(MACHINE_HARNESS_BASE) + "-" +
             hex32(MACHINE_HARNESS_BASE + MACHINE_HARNESS_SIZE - 1) + ")";
    }
    if (MachinePageInFlash(page, input.flash_base)) {
      return "page " + hex32(page) + " lies in the flash (" + hex32(input.flash_base) +
             "-0xFFFFFFFF), which is read-only; of the flash only the top page 0xFFFFF000 can be placed";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_probes(const MachineInput &input) {
  using capsule_sim::hex32;
  for (const Probe &probe : input.probes) {
    if (probe.kind == ProbeKind::read &&
        (probe.value > MACHINE_READ_PROBE_LIMIT || !LiesBelow4GB(probe.address, probe.value))) {
      return "a read of " + std::to_string(probe.value) + " bytes at " + hex32(probe.address) +
             ": at most 4096 bytes, below 4 GiB";
    }
  }
  if (input.probes.size() > MACHINE_PROBE_LIMIT) return "more than " + std::to_string(MACHINE_PROBE_LIMIT) + " probes";
  if (input.foundation && input.foundation->fails.size() > MACHINE_FAIL_LIMIT) {
    return "more than " + std::to_string(MACHINE_FAIL_LIMIT) + " failing services";
  }
  return std::nullopt;
}

std::optional<std::string> check_input(const MachineInput &input) {
  if (auto problem = check_pages(input)) return problem;
  return check_probes(input);
}

std::vector<uint8_t> encode_input(const MachineInput &input) {
  std::vector<uint8_t> file;
  append(file, MACHINE_INPUT_HEADER{MACHINE_INPUT_SIGNATURE, MACHINE_PROTOCOL_VERSION, input.flash_base, 0});
  uint32_t count = 0;
  if (input.foundation) {
    const FoundationInput &foundation = *input.foundation;
    append_entry(file, MACHINE_INPUT_FOUNDATION, sizeof(MACHINE_INPUT_FOUNDATION_BODY));
    append(file, MACHINE_INPUT_FOUNDATION_BODY{foundation.boot_mode, foundation.ppis, foundation.flags, 0});
    ++count;
    if (foundation.stand_ins) {
      append_entry(file, MACHINE_INPUT_STAND_INS, sizeof(SCENARIO_STAND_INS));
      append(file, *foundation.stand_ins);
      ++count;
    }
    if (foundation.boot_variable) {
      const auto &[name, vendor] = *foundation.boot_variable;
      append_entry(file, MACHINE_INPUT_BOOT_VARIABLE,
                   static_cast<uint32_t>(sizeof(EFI_GUID) + name.size() * sizeof(char16_t)));
      append(file, vendor);
      for (char16_t unit : name) append(file, unit);
      ++count;
    }
    for (const MACHINE_INPUT_FAIL_BODY &fail : foundation.fails) {
      append_entry(file, MACHINE_INPUT_FAIL, sizeof(fail));
      append(file, fail);
      ++count;
    }
    for (const MACHINE_INPUT_HOB_BODY &hob : foundation.hobs) {
      append_entry(file, MACHINE_INPUT_HOB, sizeof(hob));
      append(file, hob);
      ++count;
    }
    if (!foundation.os_half.empty()) {
      append_entry(file, MACHINE_INPUT_OS_HALF, static_cast<uint32_t>(foundation.os_half.size()));
      file.insert(file.end(), foundation.os_half.begin(), foundation.os_half.end());
      ++count;
    }
  }
  for (PageIterator first = input.pages.begin(); first != input.pages.end();) {
    if (repeats(first, input.pages.end())) {
      PageIterator end = repeated_end(first, input.pages.end());
      auto pages = static_cast<uint32_t>(std::distance(first, end));
      append_entry(file, MACHINE_INPUT_REPEATED_PAGES, sizeof(MACHINE_INPUT_PAGES_BODY) + kPageSize);
      append(file, MACHINE_INPUT_PAGES_BODY{first->first, pages});
      file.insert(file.end(), first->second.begin(), first->second.end());
      first = end;
      ++count;
      continue;
    }
    // Up to the next page that begins a repeated run.
    PageIterator end = run_end(first, input.pages.end());
    for (PageIterator at = std::next(first); at != end; ++at) {
      if (repeats(at, end)) {
        end = at;
        break;
      }
    }
    auto pages = static_cast<uint32_t>(std::distance(first, end));
    append_entry(file, MACHINE_INPUT_PAGES, sizeof(MACHINE_INPUT_PAGES_BODY) + pages * kPageSize);
    append(file, MACHINE_INPUT_PAGES_BODY{first->first, pages});
    for (; first != end; ++first) file.insert(file.end(), first->second.begin(), first->second.end());
    ++count;
  }
  for (const Probe &probe : input.probes) {
    append_entry(file, static_cast<uint16_t>(probe.kind), sizeof(MACHINE_INPUT_PROBE));
    append(file, MACHINE_INPUT_PROBE{probe.address, probe.value});
    ++count;
  }
  std::memcpy(file.data() + offsetof(MACHINE_INPUT_HEADER, EntryCount), &count, sizeof(count));
  return file;
}

}  // namespace capsule_machine
