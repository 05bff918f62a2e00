// What the flash readers cost as their inputs grow: a variable store of many variables, a
// store of many copies of one variable, and a PE32 image of many sections and relocations,
// each listed as --inspect lists it and then used (the variable read, the image read), at a
// size and at twice that size. The time per item stays flat when the reading is linear.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/pe_coff_reader.h"
#include "flash/variable_store_reader.h"
#include "flash/variable_store_image.h"
#include "records/capsule_handoff_file.h"
#include "records/pe_image.h"
#include "sim/flash_contents.h"
#include "report/flash_report.h"

namespace {

using flash::bytes;

void set_per_item(benchmark::State &state, int64_t items) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
  state.counters["ns_per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(items),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `count` variables; distinct names, or all one name (every copy but the last deleted, as a
// store that was written to over and over holds them).
bytes store_of(uint32_t count, bool one_name) {
  std::vector<flash::variable_entry> variables;
  variables.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::u16string name = u"V";
    if (!one_name) {
      for (uint32_t n = i; n != 0 || name.size() == 1; n /= 10) name.push_back(static_cast<char16_t>(u'0' + n % 10));
    }
    uint8_t state = one_name && i + 1 != count ? 0x3C : 0x3F;  // deleted, or added
    variables.push_back({name, EFI_CAPSULE_VENDOR_GUID, 7, bytes(4, static_cast<uint8_t>(i)), state});
  }
  uint32_t size = 0x20 + count * (60 + 2 * 8 + 4 + 4);
  return flash::variable_store(size, variables);
}

void list_and_read_store(benchmark::State &state, bool one_name) {
  auto count = static_cast<uint32_t>(state.range(0));
  bytes store = store_of(count, one_name);
  std::u16string last = u"V";
  if (!one_name) {
    for (uint32_t n = count - 1; n != 0 || last.size() == 1; n /= 10) last.push_back(static_cast<char16_t>(u'0' + n % 10));
  }
  for (auto _ : state) {
    capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(store);
    std::string listing = capsule_tool::inspect_text(contents, std::nullopt);
    VARIABLE_STORE view;
    ReadVariableStore(capsule_sim::flash_view(store), &view);
    STORED_VARIABLE found;
    FLASH_RESULT result = FindVariable(&view, last.c_str(), &EFI_CAPSULE_VENDOR_GUID, &found);
    if (result.Problem != FlashOk || !contents.store->variables.back().live) state.SkipWithError("not found");
    benchmark::DoNotOptimize(listing.data());
  }
  set_per_item(state, count);
}

void BM_StoreOfManyVariables(benchmark::State &state) { list_and_read_store(state, false); }
void BM_StoreOfManyCopiesOfOneVariable(benchmark::State &state) { list_and_read_store(state, true); }

void put16(bytes &out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(bytes &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A PE32 image laid out in the file as in memory: `sections` sections of 32 bytes, the last
// holding the base relocations, `relocations` HIGHLOW fixups spread over the others.
bytes pe32_of(uint32_t sections, uint32_t relocations) {
  constexpr uint32_t pe = 0x40;
  constexpr uint32_t optional = pe + 24;
  constexpr uint32_t table = optional + sizeof(EFI_IMAGE_OPTIONAL_HEADER32);
  constexpr uint32_t slot = 32;
  uint32_t headers = (table + sections * sizeof(EFI_IMAGE_SECTION_HEADER) + slot - 1) & ~(slot - 1);
  uint32_t reloc = headers + (sections - 1) * slot;
  // Fixups 4 bytes apart from the first section on, one block for each 4 KiB page.
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> blocks;
  for (uint32_t i = 0; i < relocations; ++i) {
    uint32_t rva = headers + 4 * i;
    if (blocks.empty() || blocks.back().first != (rva & ~0xFFFu)) blocks.push_back({rva & ~0xFFFu, {}});
    blocks.back().second.push_back(static_cast<uint16_t>(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | (rva & 0xFFF)));
  }
  bytes relocs;
  for (auto &[page, entries] : blocks) {
    if (entries.size() % 2 != 0) entries.push_back(0);  // ABSOLUTE, to keep blocks 4-byte sized
    size_t at = relocs.size();
    relocs.resize(at + 8 + 2 * entries.size());
    put32(relocs, at, page);
    put32(relocs, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t e = 0; e < entries.size(); ++e) put16(relocs, at + 8 + 2 * e, entries[e]);
  }
  auto reloc_size = static_cast<uint32_t>(relocs.size());
  bytes out(reloc + reloc_size, 0);
  put16(out, 0, EFI_IMAGE_DOS_SIGNATURE);
  put32(out, EFI_IMAGE_DOS_LFANEW_OFFSET, pe);
  put32(out, pe, EFI_IMAGE_NT_SIGNATURE);
  put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, Machine), IMAGE_FILE_MACHINE_I386);
  put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections), sections);
  put16(out, pe + 4 + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader), sizeof(EFI_IMAGE_OPTIONAL_HEADER32));
  put16(out, optional, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint), headers);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase), 0x10000);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment), slot);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, FileAlignment), slot);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage), static_cast<uint32_t>(out.size()));
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders), headers);
  put32(out, optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes), 16);
  uint32_t directory = optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) +
                       EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  put32(out, directory, reloc);
  put32(out, directory + 4, reloc_size);
  for (uint32_t i = 0; i < sections; ++i) {
    size_t at = table + i * sizeof(EFI_IMAGE_SECTION_HEADER);
    uint32_t address = headers + i * slot;
    uint32_t size = i + 1 == sections ? reloc_size : slot;
    std::memcpy(&out[at], i + 1 == sections ? ".reloc" : ".data", i + 1 == sections ? 6 : 5);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize), size);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress), address);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData), size);
    put32(out, at + offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData), address);
  }
  std::copy(relocs.begin(), relocs.end(), out.begin() + reloc);
  return out;
}

// Arguments: sections, relocations.
void BM_ImageOfManySectionsAndRelocations(benchmark::State &state) {
  auto sections = static_cast<uint32_t>(state.range(0));
  auto relocations = static_cast<uint32_t>(state.range(1));
  bytes image = pe32_of(sections, relocations);
  for (auto _ : state) {
    capsule_sim::FlashContents contents = capsule_sim::read_flash_contents(image);
    std::string listing = capsule_tool::inspect_text(contents, std::nullopt);
    if (contents.image->relocation_count != relocations) state.SkipWithError("relocations lost");
    benchmark::DoNotOptimize(listing.data());
  }
  set_per_item(state, sections + relocations);
}

// Each at a size and at twice it; the largest are the sizes the readers must take in well
// under 2 seconds.
BENCHMARK(BM_StoreOfManyVariables)->Arg(100000)->Arg(200000)->Arg(400000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreOfManyCopiesOfOneVariable)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageOfManySectionsAndRelocations)
    ->Args({32767, 50000})
    ->Args({65535, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
