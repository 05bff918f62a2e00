// The one host-side walk over a flash input: every volume, file, section, expression, image
// and variable goes through the freestanding readers, and the first problem any of them
// finds refuses the whole input.
#include "sim/flash_contents.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_section_reader.h"
#include "flash/firmware_volume_reader.h"
#include "flash/flash_descriptor_reader.h"
#include "flash/pe_coff_reader.h"
#include "flash/variable_store_reader.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/variable_store.h"
#include "sim/guid_and_hex.h"

namespace capsule_sim {
namespace {

EFI_GUID guid_at(const void *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

std::string problem_text(FLASH_RESULT result) {
  std::string text = FlashProblemText(result.Problem);
  if (result.Detail != 0) text += " (found " + hex(result.Detail) + ")";
  return text;
}

void check(FLASH_RESULT result) {
  if (FlashFailed(result)) throw FlashInputError(result);
}

// UTF-16 up to its zero or the view's end.
std::u16string utf16(FLASH_VIEW text) {
  std::u16string out;
  for (uint32_t at = 0; ViewHolds(text, at, 2); at += 2) {
    char16_t c = ViewRead16(text, at);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

std::vector<DependencyOp> dependency_ops(FLASH_VIEW expression) {
  BOOLEAN satisfied = FALSE;
  check(EvaluatePeiDependency(expression, nullptr, nullptr, &satisfied));
  // The form is sound, so every PUSH holds its GUID and the last opcode is END.
  std::vector<DependencyOp> ops;
  for (uint32_t at = 0; at < expression.Size;) {
    DependencyOp op{ViewRead8(expression, at), {}};
    if (op.opcode == EFI_DEP_PUSH) {
      op.guid = guid_at(expression.Bytes + at + 1);
      at += sizeof(EFI_GUID);
    }
    ops.push_back(op);
    ++at;
  }
  return ops;
}

ImageInfo image_info(FLASH_VIEW bytes, bool te) {
  PE_COFF_IMAGE image;
  check(te ? ReadTeImage(bytes, &image) : ReadPe32Image(bytes, &image));
  ImageInfo info;
  info.te = te;
  info.offset = bytes.Origin;
  // The image read, so the DOS header's e_lfanew lies in it.
  info.header_offset = te ? bytes.Origin : bytes.Origin + ViewRead32(bytes, EFI_IMAGE_DOS_LFANEW_OFFSET);
  info.size = bytes.Size;
  info.machine = image.Machine;
  info.subsystem = image.Subsystem;
  info.stripped_size = image.StrippedSize;
  info.image_base = image.ImageBase;
  info.address_of_entry_point = image.AddressOfEntryPoint;
  info.base_of_code = image.BaseOfCode;
  info.size_of_image = image.SizeOfImage;
  info.relocations = image.Relocations;
  info.debug = image.Debug;
  for (uint32_t index = 0; index < image.NumberOfSections; ++index) {
    IMAGE_SECTION section;
    ReadImageSection(&image, index, &section);
    const char *name = reinterpret_cast<const char *>(section.Name);
    info.sections.push_back({std::string(name, strnlen(name, 8)), section.VirtualAddress, section.VirtualSize,
                             bytes.Origin + section.RawOffset, section.SizeOfRawData, section.Characteristics});
  }
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  while (NextBaseRelocation(&image, &cursor, &relocation).Problem == FlashOk) ++info.relocation_count;
  info.sections_in_place =
      te && TeRunsInPlaceAt(&image, image.ImageBase + image.StrippedSize - sizeof(EFI_TE_IMAGE_HEADER));
  return info;
}

SectionInfo section_info(const FFS_SECTION &section) {
  SectionInfo info;
  info.offset = section.Bytes.Origin;
  info.size = section.Bytes.Size;
  info.type = section.Type;
  info.data_offset = section.Data.Origin;
  info.data_size = section.Data.Size;
  switch (section.Type) {
    case EFI_SECTION_PEI_DEPEX:
      info.dependency = dependency_ops(section.Data);
      break;
    case EFI_SECTION_TE:
    case EFI_SECTION_PE32:
      info.image = image_info(section.Data, section.Type == EFI_SECTION_TE);
      break;
    case EFI_SECTION_USER_INTERFACE:
      info.text = utf16(section.Data);
      break;
    case EFI_SECTION_VERSION: {
      FLASH_VIEW version;
      check(ReadVersionSection(&section, &info.build_number, &version));
      info.text = utf16(version);
      break;
    }
    default:
      break;
  }
  return info;
}

// Every defined file type but a raw file and a pad file holds sections.
bool holds_sections(uint8_t type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

// The PEIMs the a priori file names, from the data of its raw section.
std::vector<EFI_GUID> a_priori_list(const FFS_FILE &file, const FileInfo &info) {
  const SectionInfo *list = info.section(EFI_SECTION_RAW);
  if (list == nullptr) throw FlashInputError(info.offset, "the a priori file holds no raw section with its list");
  if (list->data_size % sizeof(EFI_GUID) != 0) {
    throw FlashInputError(list->offset, "the a priori file's list is not a whole number of GUIDs");
  }
  const UINT8 *data = file.Data.Bytes + (list->data_offset - file.Data.Origin);
  std::vector<EFI_GUID> names;
  for (uint32_t at = 0; at < list->data_size; at += sizeof(EFI_GUID)) names.push_back(guid_at(data + at));
  return names;
}

FileInfo file_info(const FFS_FILE &file) {
  FileInfo info;
  info.offset = file.Bytes.Origin;
  info.size = file.Bytes.Size;
  info.header_size = file.HeaderSize;
  info.name = guid_at(file.Name);
  info.type = file.Type;
  info.attributes = file.Attributes;
  info.state = file.State;
  info.state_bits = file.StateBits;
  info.live = file.Live != FALSE;
  info.sectioned = holds_sections(file.Type);
  if (!info.live || !info.sectioned) return info;
  UINT32 cursor = 0;
  for (;;) {
    FFS_SECTION section;
    FLASH_RESULT result = NextFfsSection(file.Data, &cursor, &section);
    if (result.Problem == FlashEnd) break;
    check(result);
    info.sections.push_back(section_info(section));
  }
  if (guids_equal(info.name, PEI_APRIORI_FILE_NAME_GUID)) info.a_priori = a_priori_list(file, info);
  return info;
}

std::string_view guid_key(const EFI_GUID &guid) {
  return {reinterpret_cast<const char *>(&guid), sizeof guid};
}

// The copy a read finds: the first one added, or else, when none is, the first one added
// and in deleted transition; only a name whose zero ends it is ever matched. One pass to
// pick, one to mark, so that a store of many copies reads in linear time.
void mark_live_variables(StoreInfo &store, const std::vector<bool> &whole_name) {
  std::vector<VariableInfo> &all = store.variables;
  struct Chosen {
    size_t added = SIZE_MAX;
    size_t in_transition = SIZE_MAX;
  };
  // Keyed by views into the variables themselves, so that no name is copied.
  using Key = std::pair<std::string_view, std::u16string_view>;
  struct KeyHash {
    size_t operator()(const Key &key) const {
      return std::hash<std::string_view>()(key.first) * 31 + std::hash<std::u16string_view>()(key.second);
    }
  };
  std::unordered_map<Key, Chosen, KeyHash> chosen;
  chosen.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (!whole_name[i]) continue;
    Chosen &pick = chosen[{guid_key(all[i].vendor), all[i].name}];
    if (all[i].state == VAR_ADDED && pick.added == SIZE_MAX) pick.added = i;
    if (all[i].state == VAR_ADDED_IN_DELETED_TRANSITION && pick.in_transition == SIZE_MAX) pick.in_transition = i;
  }
  for (const auto &[name, pick] : chosen) {
    size_t live = pick.added != SIZE_MAX ? pick.added : pick.in_transition;
    if (live != SIZE_MAX) all[live].live = true;
  }
}

StoreInfo store_info(const VARIABLE_STORE &store) {
  StoreInfo info;
  info.offset = store.Bytes.Origin;
  info.size = store.Bytes.Size;
  UINT32 cursor = FIRST_VARIABLE_OFFSET;
  std::vector<bool> whole_name;
  for (;;) {
    STORED_VARIABLE variable;
    FLASH_RESULT result = NextVariable(&store, &cursor, &variable);
    if (result.Problem == FlashEnd) break;
    if (result.Problem != FlashOk) {
      info.stopped = result;
      break;
    }
    VariableInfo entry;
    entry.offset = variable.Header.Origin;
    entry.name = utf16(variable.Name);
    entry.vendor = guid_at(variable.VendorGuid);
    entry.attributes = variable.Attributes;
    entry.state = variable.State;
    entry.data_offset = variable.Data.Origin;
    entry.data.assign(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size);
    info.variables.push_back(std::move(entry));
    whole_name.push_back(VariableNameIsWhole(variable.Name));
  }
  mark_live_variables(info, whole_name);
  return info;
}

// One file of a name is used in a volume, the one a search by name finds: the first whose
// data is valid, or else the last marked for update. Every other live copy is set aside
// and named: a copy marked for update beside its valid successor is superseded, a second
// valid file of one name breaks the volume's rule that names are unique.
void set_aside_copies(VolumeInfo &volume, std::vector<FlashNote> &notes) {
  std::unordered_map<std::string_view, std::vector<size_t>> by_name;
  for (size_t i = 0; i < volume.files.size(); ++i) {
    if (volume.files[i].live) by_name[guid_key(volume.files[i].name)].push_back(i);
  }
  std::map<size_t, FlashNote> found;  // in file order
  for (const auto &[name, copies] : by_name) {
    if (copies.size() < 2) continue;
    size_t used = copies.back();
    for (size_t i : copies) {
      if (HighestFileState(volume.files[i].state_bits) == EFI_FILE_DATA_VALID) {
        used = i;
        break;
      }
    }
    const FileInfo &kept = volume.files[used];
    for (size_t i : copies) {
      if (i == used) continue;
      FileInfo &copy = volume.files[i];
      copy.live = false;
      bool marked = HighestFileState(copy.state_bits) == EFI_FILE_MARKED_FOR_UPDATE;
      std::string why = marked ? "marked for update and superseded by the copy at " + hex32(kept.offset)
                               : "a second file of that name in the volume, beside the one used at " + hex32(kept.offset);
      found[i] = {FlashNoteKind::SetAside, copy.offset, copy.size, "file " + guid_text(copy.name) + " set aside: " + why};
    }
  }
  for (auto &[index, note] : found) notes.push_back(std::move(note));
}

VolumeInfo volume_info(const FIRMWARE_VOLUME &volume, std::vector<FlashNote> &notes) {
  VolumeInfo info;
  info.offset = volume.Bytes.Origin;
  info.length = volume.Bytes.Size;
  info.file_system = guid_at(volume.FileSystemGuid);
  if (volume.FvName != nullptr) info.name = guid_at(volume.FvName);
  info.attributes = volume.Attributes;
  info.header_length = volume.HeaderLength;
  info.block_size = volume.BlockSize;
  info.blocks = volume.NumBlocks;
  info.ffs = volume.HoldsFfs != FALSE;
  if (guids_equal(info.file_system, EFI_SYSTEM_NV_DATA_FV_GUID)) {
    VARIABLE_STORE store;
    check(ReadVolumeVariableStore(&volume, &store));
    info.store = store_info(store);
  }
  if (!info.ffs) return info;
  UINT32 cursor = volume.FilesOffset;
  for (;;) {
    FFS_FILE file;
    FLASH_RESULT result = NextFfsFile(&volume, &cursor, &file);
    if (result.Problem == FlashEnd) break;
    check(result);
    info.files.push_back(file_info(file));
  }
  set_aside_copies(info, notes);
  return info;
}

// A capsule's header: HeaderSize within CapsuleImageSize, which is the whole file.
bool looks_like_capsule(FLASH_VIEW view) {
  constexpr UINT32 header_size_at = 16, image_size_at = 24, smallest = 28;
  if (!ViewHolds(view, 0, smallest)) return false;
  UINT32 header_size = ViewRead32(view, header_size_at);
  UINT32 image_size = ViewRead32(view, image_size_at);
  return image_size == view.Size && header_size >= smallest && header_size <= image_size;
}

// A volume whose own header sums but whose FvLength runs past the end: the file was cut.
void refuse_if_cut_short(FLASH_VIEW image, uint32_t offset, FLASH_RESULT result) {
  if (result.Problem != FlashVolumeBadLength || !FirmwareVolumeHeaderSums(image, offset)) return;
  throw FlashInputError(offset, "cut short: the volume here is " + hex(result.Detail) +
                                    " bytes long, but the file ends " + hex(image.Size - offset) + " bytes on");
}

bool erased(FLASH_VIEW view, uint32_t from, uint32_t to) {
  uint8_t first = from < to ? ViewRead8(view, from) : 0xFF;
  if (first != 0xFF && first != 0x00) return false;
  for (uint32_t at = from; at < to; ++at) {
    if (ViewRead8(view, at) != first) return false;
  }
  return true;
}

// Every volume of an image, wherever its header lies: a signature at any byte is read as a
// volume, and one that heads no sound volume is named and looked past, as is every stretch
// between volumes that is neither erased nor a volume.
void read_volumes(FLASH_VIEW image, FlashContents &contents) {
  uint32_t gap = 0;  // where the bytes not yet in a volume begin
  uint32_t cursor = 0;
  auto name_gap = [&](uint32_t end) {
    if (end > gap && !erased(image, gap, end)) {
      contents.notes.push_back({FlashNoteKind::Skipped, image.Origin + gap, end - gap,
                                "skipped " + hex(end - gap) + " bytes at " + hex32(image.Origin + gap) +
                                    ": neither erased nor a firmware volume"});
    }
  };
  UINT32 offset;
  while (FindFirmwareVolumeSignature(image, cursor, &offset)) {
    FIRMWARE_VOLUME volume;
    FLASH_RESULT result = ReadFirmwareVolume(image, offset, &volume);
    refuse_if_cut_short(image, offset, result);
    if (result.Problem != FlashOk) {
      contents.notes.push_back({FlashNoteKind::NotAVolume, image.Origin + offset, 0,
                                "a _FVH signature at " + hex32(image.Origin + offset + 40) +
                                               " heads no volume, looked past: offset " + hex32(result.Offset) +
                                               ": " + problem_text(result)});
      cursor = offset + 1;
      continue;
    }
    name_gap(offset);
    if ((image.Origin + offset) % 8 != 0) {
      contents.notes.push_back({FlashNoteKind::Unaligned, image.Origin + offset, volume.Bytes.Size,
                                "the volume at " + hex32(image.Origin + offset) +
                                    " does not begin on an 8-byte boundary"});
    }
    contents.volumes.push_back(volume_info(volume, contents.notes));
    gap = cursor = offset + volume.Bytes.Size;
  }
  name_gap(image.Size);
  std::stable_sort(contents.notes.begin(), contents.notes.end(),
                   [](const FlashNote &a, const FlashNote &b) { return a.offset < b.offset; });
}

// A whole chip's image: its descriptor's regions, and the volumes of its BIOS region. FALSE
// when the image begins with no descriptor.
bool read_chip(FLASH_VIEW image, FlashContents &contents) {
  FLASH_DESCRIPTOR descriptor;
  FLASH_RESULT result = ReadFlashDescriptor(image, &descriptor);
  if (result.Problem == FlashNotFound) return false;
  check(result);
  DescriptorInfo info;
  info.signature_offset = descriptor.SignatureOffset;
  info.flmap0 = descriptor.Flmap0;
  info.region_section = descriptor.RegionSection;
  info.region_count = descriptor.RegionCount;
  for (uint32_t index = 0; index < FLASH_REGION_COUNT; ++index) {
    const FLASH_REGION &region = descriptor.Regions[index];
    RegionInfo entry{index, region.Register, region.InUse != FALSE, 0, 0};
    if (entry.in_use) {
      entry.offset = region.Base;
      entry.size = region.Limit - region.Base + 1;
    }
    info.regions.push_back(entry);
  }
  const RegionInfo &bios = info.bios();
  if (!bios.in_use) {
    throw FlashInputError(info.region_section + 4 * FLASH_REGION_BIOS,
                          "the flash descriptor gives no BIOS region (FLREG1 " + hex32(bios.register_value) +
                              " has its base above its limit)");
  }
  read_volumes(SubView(image, bios.offset, bios.size), contents);
  if (contents.volumes.empty()) {
    throw FlashInputError(bios.offset, "the BIOS region (" + hex(bios.size) + " bytes at " + hex32(bios.offset) +
                                           ") holds no firmware volume");
  }
  contents.descriptor = std::move(info);
  return true;
}

// A file outside any volume: read as a volume of large files would hold it, under the
// erase polarity its state is written for.
std::optional<FileInfo> bare_file(FLASH_VIEW bytes) {
  FFS_FILE file;
  FLASH_RESULT result = {FlashEnd, 0, 0};
  for (UINT8 erased : {UINT8{0xFF}, UINT8{0x00}}) {
    FIRMWARE_VOLUME volume = {};
    volume.Bytes = bytes;
    volume.ErasedByte = erased;
    volume.HoldsFfs = TRUE;
    volume.LargeFiles = TRUE;
    UINT32 cursor = 0;
    result = NextFfsFile(&volume, &cursor, &file);
    if (result.Problem != FlashOk || file.Live) break;
  }
  // A header that does not sum right, or no header at all, is no FFS file.
  if (result.Problem == FlashEnd || result.Problem == FlashTruncated || result.Problem == FlashFileBadState ||
      result.Problem == FlashFileBadHeaderChecksum || result.Problem == FlashFileBadSize) {
    return std::nullopt;
  }
  check(result);
  return file_info(file);
}

}  // namespace

FlashInputError::FlashInputError(uint32_t offset_, const std::string &problem)
    : std::runtime_error("offset " + hex32(offset_) + ": " + problem), offset(offset_) {}

FlashInputError::FlashInputError(FLASH_RESULT result) : FlashInputError(result.Offset, problem_text(result)) {}

const SectionInfo *FileInfo::section(uint8_t section_type) const {
  for (const SectionInfo &info : sections) {
    if (info.type == section_type) return &info;
  }
  return nullptr;
}

uint64_t flash_mapped_size(const FlashContents &contents) {
  if (!contents.descriptor) return contents.size;
  const RegionInfo &bios = contents.descriptor->bios();
  return uint64_t{bios.offset} + bios.size;
}

FlashContents read_flash_contents(std::span<const uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFFu) throw FlashInputError(0, "larger than 4 GiB");
  FLASH_VIEW view = flash_view(bytes);
  FlashContents contents;
  contents.size = view.Size;
  if (read_chip(view, contents)) return contents;
  uint16_t signature = ViewHolds(view, 0, 2) ? ViewRead16(view, 0) : 0;
  if (signature == EFI_TE_IMAGE_HEADER_SIGNATURE || signature == EFI_IMAGE_DOS_SIGNATURE) {
    bool te = signature == EFI_TE_IMAGE_HEADER_SIGNATURE;
    contents.kind = te ? FlashKind::TeImage : FlashKind::Pe32Image;
    contents.image = image_info(view, te);
    return contents;
  }
  if (ViewHolds(view, 0, sizeof(EFI_GUID)) && ViewGuidIs(view, 0, EFI_AUTHENTICATED_VARIABLE_GUID)) {
    VARIABLE_STORE store;
    check(ReadVariableStore(view, &store));
    contents.kind = FlashKind::VariableStore;
    contents.store = store_info(store);
    return contents;
  }
  constexpr UINT32 signature_at = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  if (ViewHolds(view, signature_at, 4) && ViewRead32(view, signature_at) == EFI_FVH_SIGNATURE) {
    FIRMWARE_VOLUME first;
    FLASH_RESULT result = ReadFirmwareVolume(view, 0, &first);
    refuse_if_cut_short(view, 0, result);
    check(result);
    read_volumes(view, contents);
    return contents;
  }
  if (auto file = bare_file(view)) {
    contents.kind = FlashKind::FfsFile;
    contents.file = std::move(file);
    return contents;
  }
  // An image may begin with something other than a volume, such as a descriptor region.
  read_volumes(view, contents);
  for (const FlashNote &note : contents.notes) {
    if (contents.volumes.empty() && note.kind == FlashNoteKind::NotAVolume) throw FlashInputError(note.offset, note.text);
  }
  if (contents.volumes.empty() && looks_like_capsule(view)) {
    throw FlashInputError(0,
                          "a capsule file, not a flash image: its EFI_CAPSULE_HEADER's CapsuleImageSize is the "
                          "file's size (a capsule is run with --capsule)");
  }
  if (contents.volumes.empty()) {
    throw FlashInputError(0,
                          "not a flash image, a firmware volume, an FFS file, a TE or PE32 image or a variable "
                          "store: no signature of any, and no FFS file header that sums right");
  }
  return contents;
}

}  // namespace capsule_sim
