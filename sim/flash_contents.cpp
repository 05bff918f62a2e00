// The one host-side walk over a flash input: every volume, file, section, expression, image
// and variable goes through the freestanding readers, and the first problem any of them
// finds refuses the whole input.
#include "sim/flash_contents.h"

#include <cstring>

#include "flash/dependency.h"
#include "flash/ffs_file.h"
#include "flash/ffs_section.h"
#include "flash/firmware_volume.h"
#include "flash/pe_coff.h"
#include "flash/variable_store.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/variable_store.h"
#include "sim/names.h"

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
    case EFI_SECTION_VERSION:
      if (ViewHolds(section.Data, 0, sizeof(EFI_VERSION_SECTION_BODY))) {
        info.build_number = ViewRead16(section.Data, 0);
        info.text = utf16(SubView(section.Data, 2, section.Data.Size - 2));
      }
      break;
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

// The copy a read finds: the first one added, or else, when none is, the first one added
// and in deleted transition.
void mark_live_variables(StoreInfo &store) {
  std::vector<VariableInfo> &all = store.variables;
  auto same = [](const VariableInfo &a, const VariableInfo &b) {
    return a.name == b.name && guids_equal(a.vendor, b.vendor);
  };
  auto any = [&](size_t end, const VariableInfo &like, uint8_t state) {
    for (size_t i = 0; i < end; ++i) {
      if (all[i].state == state && same(all[i], like)) return true;
    }
    return false;
  };
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].state == VAR_ADDED) all[i].live = !any(i, all[i], VAR_ADDED);
    if (all[i].state == VAR_ADDED_IN_DELETED_TRANSITION) {
      all[i].live = !any(all.size(), all[i], VAR_ADDED) && !any(i, all[i], VAR_ADDED_IN_DELETED_TRANSITION);
    }
  }
}

StoreInfo store_info(const VARIABLE_STORE &store) {
  StoreInfo info;
  info.offset = store.Bytes.Origin;
  info.size = store.Bytes.Size;
  UINT32 cursor = FIRST_VARIABLE_OFFSET;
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
  }
  mark_live_variables(info);
  return info;
}

VolumeInfo volume_info(const FIRMWARE_VOLUME &volume) {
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
  return info;
}

std::vector<VolumeInfo> volumes_from(FLASH_VIEW image, UINT32 cursor) {
  std::vector<VolumeInfo> volumes;
  for (;;) {
    FIRMWARE_VOLUME volume;
    FLASH_RESULT result = NextFirmwareVolume(image, &cursor, &volume);
    if (result.Problem == FlashEnd) return volumes;
    check(result);
    volumes.push_back(volume_info(volume));
  }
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

FlashContents read_flash_contents(std::span<const uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFFu) throw FlashInputError(0, "larger than 4 GiB");
  FLASH_VIEW view = flash_view(bytes);
  FlashContents contents;
  contents.size = view.Size;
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
    check(ReadFirmwareVolume(view, 0, &first));
    contents.volumes = volumes_from(view, 0);
    return contents;
  }
  if (auto file = bare_file(view)) {
    contents.kind = FlashKind::FfsFile;
    contents.file = std::move(file);
    return contents;
  }
  // An image may begin with something other than a volume, such as a descriptor region.
  contents.volumes = volumes_from(view, 0);
  if (contents.volumes.empty()) {
    throw FlashInputError(0,
                          "not a flash image, a firmware volume, an FFS file, a TE or PE32 image or a variable "
                          "store: no signature of any, and no FFS file header that sums right");
  }
  return contents;
}

}  // namespace capsule_sim
