// The insert: the volume read through the readers, every place the file could go tried in
// volume order (pad files, then the free space after the last file), and the first that
// holds it taken; nothing of the volume but that stretch is rewritten.
#include "flash/module_insert.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flash/ffs_file_reader.h"
#include "flash/ffs_file_writer.h"
#include "flash/firmware_volume_reader.h"
#include "flash/flash_image.h"
#include "flash/text.h"
#include "records/capsule_handoff_file.h"

namespace flash {
namespace {

// A stretch the file may take: [start, end) in the volume; a pad file's end is exact, and
// what the file leaves of it must become a pad file again.
struct room {
  uint32_t start;
  uint32_t end;
  bool pad;
};

[[noreturn]] void refuse(uint32_t offset, const std::string &problem) {
  throw write_error("offset " + hex(offset, 8) + ": " + problem);
}

FIRMWARE_VOLUME read_volume(const bytes &volume) {
  if (volume.size() > 0xFFFFFFFFu) throw write_error("larger than 4 GiB");
  FLASH_VIEW view = {volume.data(), static_cast<UINT32>(volume.size()), 0};
  FIRMWARE_VOLUME read;
  FLASH_RESULT result = ReadFirmwareVolume(view, 0, &read);
  if (result.Problem != FlashOk) refuse(result.Offset, FlashProblemText(result.Problem));
  if (read.Bytes.Size != view.Size) {
    refuse(0, "the volume is " + hex(read.Bytes.Size) + " bytes long but the file " + hex(view.Size) +
                  ": give one firmware volume, alone in its file");
  }
  if (!read.HoldsFfs) refuse(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), "not a volume of FFS files");
  return read;
}

// Every pad file and the free space at the end, in volume order, after checking that no
// file of the name is there already.
std::vector<room> rooms_of(const FIRMWARE_VOLUME &volume, const EFI_GUID &name, const std::string &what) {
  std::vector<room> rooms;
  UINT32 cursor = volume.FilesOffset;
  for (;;) {
    FFS_FILE file;
    FLASH_RESULT result = NextFfsFile(&volume, &cursor, &file);
    if (result.Problem == FlashEnd) {
      // Free space runs from the first erased header on; all of it must be erased.
      uint32_t start = result.Offset - volume.Bytes.Origin;
      if (start < volume.Bytes.Size) {
        for (uint32_t i = start; i < volume.Bytes.Size; ++i) {
          if (volume.Bytes.Bytes[i] != volume.ErasedByte) refuse(i, "the free space after the last file is not erased");
        }
        rooms.push_back({start, volume.Bytes.Size, false});
      }
      return rooms;
    }
    if (result.Problem != FlashOk) refuse(result.Offset, FlashProblemText(result.Problem));
    uint32_t offset = file.Bytes.Origin - volume.Bytes.Origin;
    if (file.Live && FlashGuidEqual(file.Name, &name)) {
      refuse(offset, "the volume already holds a file of the " + what + "'s GUID");
    }
    if (file.Live && file.Type == EFI_FV_FILETYPE_FFS_PAD && file.HeaderSize == sizeof(EFI_FFS_FILE_HEADER)) {
      rooms.push_back({offset, offset + file.Bytes.Size, true});
    }
  }
}

// The file placed at the room's start, and what is left after it; nothing when it does not fit.
std::optional<inserted_module> try_room(const FIRMWARE_VOLUME &volume, const bytes &input, const peim_file &file,
                                        uint64_t volume_base, const room &place) {
  bool polarity = volume.ErasedByte == 0xFF;
  placed_module placed = file.place(volume_base + place.start, polarity);
  uint64_t end = uint64_t{place.start} + placed.file.size();
  if (end > place.end) return std::nullopt;
  uint64_t rest_start = (end + 7) & ~uint64_t{7};
  uint32_t rest = place.end > rest_start ? static_cast<uint32_t>(place.end - rest_start) : 0;
  if (place.pad && rest != 0 && rest < sizeof(EFI_FFS_FILE_HEADER)) return std::nullopt;
  inserted_module out;
  out.volume = input;
  std::fill(out.volume.begin() + place.start, out.volume.begin() + place.end, volume.ErasedByte);
  std::copy(placed.file.begin(), placed.file.end(), out.volume.begin() + place.start);
  if (place.pad && rest != 0) {
    bytes pad = pad_file(rest, polarity);
    std::copy(pad.begin(), pad.end(), out.volume.begin() + static_cast<std::ptrdiff_t>(rest_start));
    out.pad_left = rest;
  }
  out.file_offset = place.start;
  out.te_offset = place.start + placed.te_offset;
  out.into_pad = place.pad;
  return out;
}

}  // namespace

inserted_module insert_module(const bytes &volume, const bytes &te, uint64_t volume_base) {
  peim_file module = {gCapsuleHandoffPeiFileGuid, "module", module_ffs(te).size(),
                      [&te](uint64_t address, bool polarity) { return module_ffs_placed_at(te, address, polarity); }};
  return insert_peim_file(volume, module, volume_base);
}

inserted_module insert_peim_file(const bytes &volume, const peim_file &file, uint64_t volume_base) {
  FIRMWARE_VOLUME read = read_volume(volume);
  std::vector<room> rooms = rooms_of(read, file.name, file.what);
  size_t needed = file.size;
  uint32_t largest = 0;
  for (const room &place : rooms) {
    if (std::optional<inserted_module> done = try_room(read, volume, file, volume_base, place)) return *done;
    largest = std::max(largest, place.end - place.start);
  }
  throw write_error("no room for the " + file.what + "'s file of " + hex(needed) + " bytes (and up to 28 of pad): " +
                    (rooms.empty() ? std::string("no free space and no pad file")
                                   : "the largest free space or pad file is " + hex(largest) +
                                         " bytes (a pad file must keep a whole pad file of what is left)"));
}

}  // namespace flash
