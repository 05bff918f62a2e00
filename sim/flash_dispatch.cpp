// The host's side of a dispatch: the PEIM files of the flash in volume order, handed to the
// Foundation's dispatcher (foundation/dispatcher), which orders them, evaluates their
// expressions pass after pass and calls back here for each entry to call: registered by
// GUID, or the TE image in place or copied into RAM and relocated.
#include "sim/flash_dispatch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/dispatcher.h"
#include "foundation/volume_peims.h"
#include "flash/pe_coff_reader.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {
namespace {

constexpr uint64_t kPage = PhysicalMemory::kPageSize;
// Linux keeps the last 8 KiB below 4 GiB from a 32-bit process: nothing can be mapped there.
constexpr uint64_t kTopUnmappableIn32Bit = 0xFFFFE000;

FLASH_VIEW view_at(const std::vector<uint8_t> &flash, uint32_t offset, uint32_t size) {
  return {flash.data() + offset, size, offset};
}

class Dispatch {
 public:
  Dispatch(const std::vector<uint8_t> &flash, uint64_t base, PeimExecution execution,
           const std::vector<RegisteredEntry> &entries, Platform &platform, DispatchTrace &record)
      : flash_(flash), base_(base), execution_(execution), entries_(entries), platform_(platform), record_(record) {}

  void collect_peims() {
    const std::vector<VolumeInfo> &volumes = record_.contents.volumes;
    for (const FoundPeim &found : find_peims()) {
      const FileInfo &file = volumes[found.volume].files[found.file];
      PeimDispatch peim;
      peim.volume = found.volume;
      peim.file = found.file;
      peim.name = file.name;
      peim.address = base_ + file.offset;
      if (const SectionInfo *depex = file.section(EFI_SECTION_PEI_DEPEX)) peim.expression = depex->dependency;
      record_.peims.push_back(std::move(peim));
    }
    for (const VolumeInfo &volume : volumes) {
      for (const FileInfo &file : volume.files) {
        if (record_.a_priori.empty() && !file.a_priori.empty()) record_.a_priori = file.a_priori;
      }
    }
  }

  // Each volume that holds a PEIM, in whole pages; volumes that share a page share its mapping.
  void map_volumes() {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const PeimDispatch &peim : record_.peims) {
      const VolumeInfo &volume = record_.contents.volumes[peim.volume];
      uint64_t start = (base_ + volume.offset) / kPage * kPage;
      uint64_t end = (base_ + volume.offset + volume.length + kPage - 1) / kPage * kPage;
      if (!ranges.empty() && start <= ranges.back().second) {
        ranges.back().second = std::max(ranges.back().second, end);
      } else {
        ranges.emplace_back(start, end);
      }
    }
    for (auto [start, end] : ranges) {
      if (kRunsIa32 && end > kTopUnmappableIn32Bit) {
        if (!leave_out_the_top(start, end)) continue;
      }
      std::vector<uint8_t> bytes(end - start, 0);
      uint64_t from = start - base_;
      uint64_t available = std::min<uint64_t>(bytes.size(), flash_.size() - from);
      std::copy_n(flash_.begin() + static_cast<ptrdiff_t>(from), available, bytes.begin());
      platform_.map_flash(start, bytes);
      record_.read_only.emplace_back(start, end - start);
    }
  }

  // The last 8 KiB below 4 GiB, in a 32-bit process: a PEIM there cannot run in place, which is
  // the process's limit, not the flash's; relocated PEIMs are copied from the file, so the
  // flash is mapped without those pages and the dispatch says so. False when nothing is left.
  bool leave_out_the_top(uint64_t start, uint64_t &end) {
    if (execution_ == PeimExecution::InPlace) {
      throw FlashNotMappable("the flash at " + hex32(start) + "-" + hex32(end - 1) +
                             ", which holds PEIMs, reaches into the last 8 KiB below 4 GiB (" +
                             hex32(kTopUnmappableIn32Bit) +
                             "-0xFFFFFFFF), which a 32-bit process cannot map, so its PEIMs cannot run in place in "
                             "this process: --shadow runs them relocated into RAM");
    }
    uint64_t from = std::max(start, kTopUnmappableIn32Bit);
    FlashNote note;
    note.offset = static_cast<uint32_t>(from - base_);
    note.length = static_cast<uint32_t>(end - from);
    note.text = "the flash at " + hex32(from) + "-0xFFFFFFFF is not mapped: a 32-bit process cannot map the last 8 KiB "
         "below 4 GiB (its PEIMs' images are copied from the file)";
    record_.contents.notes.push_back(std::move(note));
    end = std::max(start, kTopUnmappableIn32Bit);
    return end > start;
  }

  // The Foundation's dispatcher takes the PEIMs in its order, pass after pass; this side
  // keeps the verdicts and calls the entries.
  void run_passes() {
    peims_.clear();
    for (const FoundPeim &found : find_peims()) peims_.push_back(found.peim);
    std::vector<UINT32> sequence(peims_.size());
    PEI_FOUNDATION_DISPATCH_PORT port = {this, note_verdict, run};
    PEI_FOUNDATION_DISPATCH dispatch =
        PeiFoundationDispatch(platform_.foundation(), peims_.data(), static_cast<UINT32>(peims_.size()),
                              record_.a_priori.data(), static_cast<UINT32>(record_.a_priori.size()), sequence.data(),
                              &port);
    record_.passes = dispatch.Passes;
    for (size_t i = 0; i < peims_.size(); ++i) {
      record_.peims[i].a_priori = peims_[i].APriori != FALSE;
      if (dispatch.Stopped && !peims_[i].Done) record_.peims[i].outcome = PeimOutcome::Stopped;
    }
  }

 private:
  struct FoundPeim {
    size_t volume;
    size_t file;
    PEI_FOUNDATION_PEIM peim;
  };

  // The PEIM files of the flash in volume order, as the Foundation finds them in each volume;
  // a copy of a file set aside for a later one of the same name is none. The contents were
  // read whole already, so every volume and file reads again.
  std::vector<FoundPeim> find_peims() const {
    struct Walk {
      const VolumeInfo *volume;
      size_t index;
      std::vector<FoundPeim> *found;
    };
    std::vector<FoundPeim> found;
    const std::vector<VolumeInfo> &volumes = record_.contents.volumes;
    PEI_FOUNDATION_A_PRIORI a_priori = {nullptr, 0};
    for (size_t v = 0; v < volumes.size(); ++v) {
      if (!volumes[v].ffs) continue;
      FIRMWARE_VOLUME volume;
      ReadFirmwareVolume(view_at(flash_, 0, static_cast<uint32_t>(flash_.size())), volumes[v].offset, &volume);
      Walk walk = {&volumes[v], v, &found};
      PeiFoundationFindPeims(
          &volume,
          [](VOID *context, UINT32 index, const FFS_FILE *, const PEI_FOUNDATION_PEIM *peim, FLASH_RESULT) {
            Walk &walk = *static_cast<Walk *>(context);
            if (walk.volume->files[index].live) walk.found->push_back({walk.index, index, *peim});
          },
          &walk, &a_priori);
    }
    return found;
  }

  const FileInfo &file_of(const PeimDispatch &peim) const {
    return record_.contents.volumes[peim.volume].files[peim.file];
  }

  // The verdict on the PEIM's expression as it was just evaluated, and the PPIs it pushes that
  // were not installed then.
  static VOID note_verdict(VOID *context, UINT32 index) {
    Dispatch &self = *static_cast<Dispatch *>(context);
    PeimDispatch &peim = self.record_.peims[index];
    peim.satisfied = self.peims_[index].Satisfied != FALSE;
    if (!peim.expression) return;
    peim.absent.clear();
    for (const DependencyOp &op : *peim.expression) {
      if (op.opcode == EFI_DEP_PUSH && !self.platform_.ppi_installed(op.guid)) peim.absent.push_back(op.guid);
    }
  }

  static BOOLEAN run(VOID *context, UINT32 index, UINT32 pass, BOOLEAN *faulted) {
    Dispatch &self = *static_cast<Dispatch *>(context);
    PeimDispatch &peim = self.record_.peims[index];
    if (!self.call(peim, pass)) return FALSE;
    self.record_.order.push_back(index);
    // A fault ends the dispatch, and so does a confined PEIM stopped before it returned.
    *faulted = peim.run->result.status.has_value() ? FALSE : TRUE;
    return TRUE;
  }

  // Sets out how the PEIM runs; FALSE, with the outcome that says why, when it cannot.
  bool call(PeimDispatch &peim, unsigned pass) {
    PeimRun run;
    run.pass = pass;
    run.execution = execution_;
    EFI_PEIM_ENTRY_POINT2 entry = nullptr;
    if (execution_ == PeimExecution::Registered) {
      entry = registered_entry(peim);
    } else {
      entry = image_entry(peim, run);
    }
    if (entry == nullptr) return false;
    auto *handle = platform_.memory().pointer(static_cast<uint32_t>(peim.address));
    platform_.clear_events();
    run.result = platform_.run_entry(entry, handle);
    run.record = platform_.record();
    peim.outcome = PeimOutcome::Ran;
    peim.run = std::move(run);
    return true;
  }

  EFI_PEIM_ENTRY_POINT2 registered_entry(PeimDispatch &peim) const {
    for (const auto &[file, entry] : entries_) {
      if (guids_equal(file, peim.name)) return entry;
    }
    peim.outcome = PeimOutcome::NoEntry;
    return nullptr;
  }

  EFI_PEIM_ENTRY_POINT2 image_entry(PeimDispatch &peim, PeimRun &run) {
    const SectionInfo *section = file_of(peim).section(EFI_SECTION_TE);
    if (section == nullptr) {
      peim.outcome = PeimOutcome::NoImage;
      return nullptr;
    }
    const ImageInfo &info = *section->image;
    if (info.machine != IMAGE_FILE_MACHINE_I386) {
      peim.outcome = PeimOutcome::NotIa32;
      return nullptr;
    }
    PE_COFF_IMAGE image;
    // Read once already, whole, when the contents were read: it reads the same again.
    ReadTeImage(view_at(flash_, info.offset, info.size), &image);
    uint64_t header = base_ + info.offset;
    uint64_t entry = 0;
    if (execution_ == PeimExecution::InPlace) {
      if (!TeRunsInPlaceAt(&image, header)) {
        peim.outcome = PeimOutcome::NotRebased;
        peim.needed_base = TeImageBaseFor(header, image.StrippedSize);
        return nullptr;
      }
      run.image_address = header;
      run.image_base = image.ImageBase;
      entry = image.ImageBase + image.AddressOfEntryPoint;
    } else {
      uint64_t copy_base = relocate_into_ram(info, image);
      run.image_address = copy_base + image.StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
      run.image_base = copy_base;
      entry = copy_base + image.AddressOfEntryPoint;
    }
    run.entry = entry;
    return reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<uintptr_t>(entry));
  }

  // As a Foundation shadows a PEIM once memory is there: the headers kept and each section
  // copied to where it lies from the new base, every HIGHLOW fixup moved by the distance,
  // and the header's ImageBase set to the new base.
  uint64_t relocate_into_ram(const ImageInfo &info, const PE_COFF_IMAGE &image) {
    uint32_t kept = sizeof(EFI_TE_IMAGE_HEADER) + static_cast<uint32_t>(info.sections.size()) *
                                                      static_cast<uint32_t>(sizeof(EFI_IMAGE_SECTION_HEADER));
    uint64_t span = std::max<uint64_t>(info.size_of_image, info.stripped_size - sizeof(EFI_TE_IMAGE_HEADER) + kept);
    uint64_t copy_base = platform_.foundation_pages(span);
    PhysicalMemory &memory = platform_.memory();
    memory.write(copy_base, std::vector<uint8_t>((span + kPage - 1) / kPage * kPage, 0));
    uint64_t header = copy_base + info.stripped_size - sizeof(EFI_TE_IMAGE_HEADER);
    memory.write(header, std::span(flash_.data() + info.offset, kept));
    for (const ImageSectionInfo &section : info.sections) {
      memory.write(copy_base + section.virtual_address,
                   std::span(flash_.data() + section.raw_offset, section.raw_size));
    }
    auto delta = static_cast<uint32_t>(copy_base - image.ImageBase);
    BASE_RELOCATION_CURSOR cursor = {0, 0};
    BASE_RELOCATION relocation;
    while (NextBaseRelocation(&image, &cursor, &relocation).Problem == FlashOk) {
      uint32_t field;
      std::memcpy(&field, memory.pointer(static_cast<uint32_t>(copy_base + relocation.Rva)), sizeof field);
      field += delta;
      std::memcpy(memory.pointer(static_cast<uint32_t>(copy_base + relocation.Rva)), &field, sizeof field);
    }
    uint64_t new_base = copy_base;
    std::memcpy(memory.pointer(static_cast<uint32_t>(header + offsetof(EFI_TE_IMAGE_HEADER, ImageBase))), &new_base,
                sizeof new_base);
    memory.make_executable(copy_base, span);
    return copy_base;
  }

 private:
  const std::vector<uint8_t> &flash_;
  uint64_t base_;
  PeimExecution execution_;
  const std::vector<RegisteredEntry> &entries_;
  Platform &platform_;
  DispatchTrace &record_;
  std::vector<PEI_FOUNDATION_PEIM> peims_;  // as the Foundation's dispatcher takes them
};

}  // namespace

Dispatcher::Dispatcher(std::vector<uint8_t> flash, uint64_t base, PeimExecution execution)
    : flash_(std::move(flash)), base_(base), execution_(execution) {
  if (execution != PeimExecution::Registered && !kRunsIa32) {
    throw std::invalid_argument("a TE image runs in place or relocated only in the 32-bit build");
  }
  // What the file is comes first: a file cut short, or no flash image, is refused for that.
  contents_ = read_flash_contents(flash_);
  if (contents_.kind != FlashKind::Image) {
    throw FlashInputError(0, "not a flash image of firmware volumes, which is what is dispatched from");
  }
  check_flash_base(base, flash_mapped_size(contents_));
}

void check_flash_base(uint64_t base, uint64_t size) {
  if (base % kPage != 0) throw std::invalid_argument("the flash base " + hex(base) + " is not a 4 KiB boundary");
  if (size > PhysicalMemory::kSize || base > PhysicalMemory::kSize - size) {
    throw std::invalid_argument("the flash image of " + hex(size) + " bytes at " + hex(base) +
                                " does not lie below 4 GiB");
  }
}

void Dispatcher::register_entry(const EFI_GUID &file, EFI_PEIM_ENTRY_POINT2 entry) {
  entries_.push_back({file, entry});
}

DispatchTrace Dispatcher::dispatch(Platform &platform) const {
  DispatchTrace record = map_flash(platform);
  run_passes(platform, record);
  return record;
}

DispatchTrace Dispatcher::map_flash(Platform &platform) const {
  DispatchTrace record;
  record.base = base_;
  record.contents = contents_;
  record.execution = execution_;
  Dispatch dispatch(flash_, base_, execution_, entries_, platform, record);
  dispatch.collect_peims();
  dispatch.map_volumes();
  return record;
}

void Dispatcher::run_passes(Platform &platform, DispatchTrace &record) const {
  Dispatch(flash_, base_, execution_, entries_, platform, record).run_passes();
}

}  // namespace capsule_sim
