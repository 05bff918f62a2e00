// The flash readers on damaged inputs: for each reader a table of faults, each with the
// problem and the offset the reader must name; and the rules by which they read sound
// input written by any tool (erase polarity, file states, pad files, large files, the live
// copy of a variable).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_reader.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_reader.h"
#include "flash/firmware_volume_writer.h"
#include "flash/pe_coff_reader.h"
#include "flash/pe_coff_writer.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_reader.h"
#include "flash_fixture.h"
#include "records/variable_store.h"

namespace {

using namespace flash_test;

// One row of a fault table. The damage function changes a copy of the sound input in place and may
// also shorten it. The offset is the one the reader must report, which can differ from the byte
// changed: a flipped byte in a file's name is reported at the checksum field.
struct DamageCase {
  const char *name;
  std::function<void(bytes &)> damage;
  FLASH_PROBLEM problem;
  uint32_t offset;
};

// Reads the sound input first, since a row proves nothing if the input was already refused. The
// expected sound result is FlashOk for a reader of one structure and FlashEnd for a walker, which
// finishes by running out of items. The ASSERT leaves only this helper, so the code after a call
// in the calling test still runs.
void expect_cases(const bytes &sound, const std::function<FLASH_RESULT(const bytes &)> &read,
                  FLASH_PROBLEM sound_result, const std::vector<DamageCase> &cases) {
  FLASH_RESULT intact = read(sound);
  ASSERT_EQ(intact.Problem, sound_result)
      << "the sound input: " << FlashProblemText(intact.Problem) << " at 0x" << std::hex << intact.Offset;
  for (const DamageCase &c : cases) {
    // Each row starts from a fresh copy, so faults never add up and a row that shortens the input
    // does not affect the next.
    bytes input = sound;
    c.damage(input);
    FLASH_RESULT result = read(input);
    // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it; the row's
    // name tells them apart.
    EXPECT_EQ(result.Problem, c.problem) << c.name << ": got \"" << FlashProblemText(result.Problem) << "\"";
    EXPECT_EQ(result.Offset, c.offset) << c.name << std::hex << ": got offset 0x" << result.Offset;
  }
}

// Every file of the volume, then the problem that ended the walk.
FLASH_RESULT walk_files(const bytes &image, std::vector<FFS_FILE> *files = nullptr) {
  // A volume that can't be read ends the walk at once with its own problem, so header faults and
  // file faults come back through the same result. The FFS_FILE records handed out hold views into
  // the image, so the image must outlive them wherever their bytes are used.
  FIRMWARE_VOLUME volume;
  FLASH_RESULT result = ReadFirmwareVolume(view_of(image), 0, &volume);
  if (result.Problem != FlashOk) return result;
  uint32_t cursor = volume.FilesOffset;
  FFS_FILE file;
  // FlashEnd is the normal way out of this loop. Any other problem also stops it, and the caller
  // gets that problem with the files collected so far.
  while ((result = NextFfsFile(&volume, &cursor, &file)).Problem == FlashOk) {
    if (files != nullptr) files->push_back(file);
  }
  return result;
}

// Subtracts pointers, so the view must point into this very image and not into a copy of it. The
// result is an index into the image whatever Origin the view was given.
uint32_t offset_in(const bytes &image, FLASH_VIEW view) { return static_cast<uint32_t>(view.Bytes - image.data()); }

// The rows that leave the header checksum stale still expect their own problem, which holds the
// reader to judging signature, lengths and revision before the checksum. The block map and
// extended header rows repair the checksum, because those fields are judged after it.
TEST(FirmwareVolumeReader, DamagedHeaders) {
  auto read = [](const bytes &image) {
    FIRMWARE_VOLUME volume;
    return ReadFirmwareVolume(view_of(image), 0, &volume);
  };
  // The fields used here are FvLength at 32, the signature at 40, attributes at 44, HeaderLength
  // at 48, the checksum at 50, the extended header offset at 52 and the revision at 55. The block
  // map starts at 56 with pairs of block count and block length. The sound header is 0x48 bytes:
  // 56, one pair of 8 and the zero pair that ends the map.
  expect_cases(
      TwoFileVolume::build(), read, FlashOk,
      {
          {"truncated", [](bytes &b) { b.resize(40); }, FlashTruncated, 0},
          {"no _FVH", [](bytes &b) { b[40] = 'X'; }, FlashVolumeBadSignature, 40},
          {"FvLength past the end", [](bytes &b) { put64(b, 32, 0x2000); }, FlashVolumeBadLength, 32},
          {"FvLength past 4 GiB", [](bytes &b) { put64(b, 32, 0x100001000ull); }, FlashVolumeBadLength, 32},
          {"odd HeaderLength", [](bytes &b) { put16(b, 48, 0x47); }, FlashVolumeBadHeaderLength, 48},
          {"HeaderLength without a block map", [](bytes &b) { put16(b, 48, 56); }, FlashVolumeBadHeaderLength, 48},
          {"revision 1", [](bytes &b) { b[55] = 1; }, FlashVolumeBadRevision, 55},
          {"bad checksum", [](bytes &b) { b[44] ^= 0x10; }, FlashVolumeBadChecksum, 50},
          {"block map short of FvLength",
           [](bytes &b) {
             // 4 blocks of 0x200 cover 0x800 of the 0x1000 bytes. The shortfall shows only when
             // the end of the map is reached, so the offset is that of the closing pair, 64.
             put32(b, 56, 4);
             fix_volume_checksum(b);
           },
           FlashVolumeBadBlockMap, 64},
          {"block map past FvLength",
           [](bytes &b) {
             // 9 blocks of 0x200 make 0x1200, more than the 0x1000 of FvLength. The entry that
             // goes too far is the one named, at 56.
             put32(b, 56, 9);
             fix_volume_checksum(b);
           },
           FlashVolumeBadBlockMap, 56},
          {"block map without its end",
           [](bytes &b) {
             // The second pair overwrites the closing one. Both together give 8 blocks of 0x200,
             // exactly FvLength, so the total is right and the missing end is the only fault left
             // to find.
             put32(b, 56, 4);
             put32(b, 64, 4);
             put32(b, 68, 0x200);
             fix_volume_checksum(b);
           },
           FlashVolumeBadBlockMap, 56},
          {"block map entry of zero-length blocks",
           [](bytes &b) {
             // With a block length of zero no number of blocks could ever add up to FvLength, so
             // the entry itself is refused.
             put32(b, 60, 0);
             fix_volume_checksum(b);
           },
           FlashVolumeBadBlockMap, 56},
          {"extended header past the end",
           [](bytes &b) {
             // 0xFF8 lies inside the volume but leaves 8 bytes before its end at 0x1000, too few
             // for an extended header of 20 bytes.
             put16(b, 52, 0xFF8);
             fix_volume_checksum(b);
           },
           FlashVolumeBadExtHeader, 52},
      });
}

// The image is 0x100 bytes of 0xFF and then two equal volumes, at 0x100 and 0x1100. Its view has
// an Origin of 0x5000, which separates the two kinds of position: Origin values include it, the
// cursor does not.
TEST(FirmwareVolumeReader, ReadsTheHeaderAndFindsVolumesInAnImage) {
  bytes volume = TwoFileVolume::build();
  bytes image(0x100, 0xFF);  // what lies before the volume is not a volume
  image.insert(image.end(), volume.begin(), volume.end());
  image.insert(image.end(), volume.begin(), volume.end());
  uint32_t cursor = 0;
  FIRMWARE_VOLUME found;
  FLASH_RESULT result = NextFirmwareVolume(view_of(image, 0x5000), &cursor, &found);
  ASSERT_EQ(result.Problem, FlashOk);
  // 0x5000 for the view plus 0x100 for the filler before the volume.
  EXPECT_EQ(found.Bytes.Origin, 0x5100u);
  EXPECT_EQ(found.Bytes.Size, 0x1000u);
  EXPECT_EQ(found.HeaderLength, 0x48u);
  EXPECT_EQ(found.FilesOffset, 0x48u);
  // 8 blocks of 0x200 are the 0x1000 bytes of the volume, the same sum that the block map check
  // relies on.
  EXPECT_EQ(found.BlockSize, 0x200u);
  EXPECT_EQ(found.NumBlocks, 8u);
  EXPECT_EQ(found.ErasedByte, 0xFF);
  EXPECT_TRUE(found.HoldsFfs);
  EXPECT_FALSE(found.LargeFiles);
  // A volume without an extended header has no name, which is reported as null, so callers must
  // test FvName before they use it.
  EXPECT_EQ(found.FvName, nullptr);
  // The cursor is an index into the image and stands right after the first volume, 0x100 + 0x1000,
  // where the second begins.
  EXPECT_EQ(cursor, 0x1100u);
  ASSERT_EQ(NextFirmwareVolume(view_of(image, 0x5000), &cursor, &found).Problem, FlashOk);
  EXPECT_EQ(found.Bytes.Origin, 0x6100u);
  EXPECT_EQ(NextFirmwareVolume(view_of(image, 0x5000), &cursor, &found).Problem, FlashEnd);

  // A damaged volume is reported, and the search can go on past it.
  image[0x100 + 44] ^= 1;
  cursor = 0;
  // The cursor has to move even when the result is a problem. If it stayed on the damaged volume,
  // the next call would report the same fault again and a caller's loop would never finish.
  EXPECT_EQ(NextFirmwareVolume(view_of(image), &cursor, &found).Problem, FlashVolumeBadChecksum);
  ASSERT_EQ(NextFirmwareVolume(view_of(image), &cursor, &found).Problem, FlashOk);
  // This view has no added Origin, so the second volume is found at its plain index in the image.
  EXPECT_EQ(found.Bytes.Origin, 0x1100u);
}

TEST(FirmwareVolumeReader, ExtendedHeaderNamesTheVolumeAndMovesTheFiles) {
  bytes image = TwoFileVolume::build();
  // An extended header of 20 bytes where the first file was: files then start at 0x60.
  bytes ext(0x48 + 20, 0);
  // The header written here is the 16-byte name followed by its own 32-bit size. It overwrites the
  // start of the first file, which does no harm because this test reads only the volume header.
  constexpr EFI_GUID name = {0xABCDEF01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::memcpy(&image[0x48], &name, 16);
  put32(image, 0x48 + 16, 20);
  // The volume header points to the extended header through the 16-bit field at 52. That field is
  // part of the checksummed header, so the checksum has to be made again afterwards.
  put16(image, 52, 0x48);
  fix_volume_checksum(image);
  FIRMWARE_VOLUME volume;
  ASSERT_EQ(ReadFirmwareVolume(view_of(image), 0, &volume).Problem, FlashOk);
  ASSERT_NE(volume.FvName, nullptr);
  EXPECT_TRUE(FlashGuidEqual(volume.FvName, &name));
  // The extended header ends at 0x48 + 20 = 0x5C, and files start on 8-byte boundaries, so the
  // first one can start no earlier than 0x60.
  EXPECT_EQ(volume.FilesOffset, 0x60u);
}

TEST(FfsFileReader, DamagedFiles) {
  const uint32_t a = TwoFileVolume::file_a;
  const uint32_t b = TwoFileVolume::file_b();
  expect_cases(
      TwoFileVolume::build(), [](const bytes &image) { return walk_files(image); }, FlashEnd,
      {
          {"bad header checksum", [=](bytes &v) { v[a + 16] ^= 1; }, FlashFileBadHeaderChecksum, a + 16},
          {"bad header checksum in the name", [=](bytes &v) { v[a + 3] ^= 0x80; }, FlashFileBadHeaderChecksum, a + 16},
          {"bad data checksum", [=](bytes &v) { v[a + 30] ^= 1; }, FlashFileBadDataChecksum, a + 17},
          {"file checksum not 0xAA without the checksum attribute", [b](bytes &v) { v[b + 17] = 0; },
           FlashFileBadFixedChecksum, b + 17},
          {"size past the end of the volume",
           [=](bytes &v) {
             put24(v, a + 20, 0x1000);
             fix_file_header_checksum(v, a);
           },
           FlashFileBadSize, a + 20},
          {"size below the header",
           [=](bytes &v) {
             put24(v, a + 20, 16);
             fix_file_header_checksum(v, a);
           },
           FlashFileBadSize, a + 20},
          {"state with no bit set, header written", [=](bytes &v) { v[a + 23] = 0xFF; }, FlashFileBadState, a + 23},
          {"header cut short by the end of the volume",
           [b](bytes &v) {
             uint32_t free = b + 40;
             bytes pad = flash::pad_file(0xFF8 - free);
             std::copy(pad.begin(), pad.end(), v.begin() + free);
             v[0xFFA] = 0x00;
           },
           FlashTruncated, 0xFF8},
      });
}

// The same two files are read under both erase polarities. The raw State byte differs between the
// two runs, while StateBits and all that is decided from it must not.
TEST(FfsFileReader, ReadsBothFilesAndStopsAtFreeSpace) {
  for (uint32_t attributes :
       {flash::default_volume_attributes, flash::default_volume_attributes & ~EFI_FVB2_ERASE_POLARITY}) {
    bool polarity = (attributes & EFI_FVB2_ERASE_POLARITY) != 0;
    bytes image = TwoFileVolume::build(attributes);
    std::vector<FFS_FILE> files;
    FLASH_RESULT end = walk_files(image, &files);
    EXPECT_EQ(end.Problem, FlashEnd);
    // The walk reports where free space starts, which is the position from which another file
    // could be written.
    EXPECT_EQ(end.Offset, TwoFileVolume::file_b() + 40) << "free space after the second file";
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(FlashGuidEqual(files[0].Name, &kFileA));
    EXPECT_EQ(offset_in(image, files[0].Bytes), TwoFileVolume::file_a);
    // Bytes covers the header and the data, Data only what follows the 24-byte header.
    EXPECT_EQ(files[0].Bytes.Size, 24u + TwoFileVolume::file_a_data().size());
    EXPECT_EQ(offset_in(image, files[0].Data), TwoFileVolume::file_a + 24);
    EXPECT_EQ(files[0].Type, EFI_FV_FILETYPE_PEIM);
    // Header valid and data valid: 0x07 as written under erase polarity 0, 0xF8 under 1.
    EXPECT_EQ(files[0].State, polarity ? 0xF8 : 0x07);
    // StateBits has the polarity taken out: 0xF8 inverted is 0x07, and 0x07 under polarity 0 stays
    // as it is. Code that judges a file's state should use this field and not State.
    EXPECT_EQ(files[0].StateBits, 0x07);
    EXPECT_TRUE(files[0].Live);
    EXPECT_TRUE(FlashGuidEqual(files[1].Name, &kFileB));
    EXPECT_EQ(image[TwoFileVolume::file_b() + 17], 0xAA);
  }
}

TEST(FfsFileReader, FileStatesDecideWhatIsLive) {
  // Under erase polarity 1 each state is the complement of its bits.
  struct StateCase {
    const char *name;
    uint8_t bits;
    std::optional<bool> live;  // nullopt: the walk ends at this file
  };
  // The highest bit set decides. 0x17 has the data valid bit 0x04, but 0x10 stands above it and
  // makes the file deleted; 0x0F has 0x08 on top, which still counts as live. With only 0x01 the
  // header was never completed, so its Size can't be used to step over the file and the walk has
  // to end there.
  const StateCase cases[] = {
      {"header being written", 0x01, std::nullopt},
      {"header valid, data not", 0x03, false},
      {"data valid", 0x07, true},
      {"marked for update", 0x0F, true},
      {"deleted", 0x1F, false},
      {"deleted after update", 0x17, false},
      {"header invalid", 0x3F, false},
  };
  for (const StateCase &c : cases) {
    bytes image = TwoFileVolume::build();
    // The State byte is not part of the header checksum, so it can be changed without repairing
    // anything. For example 0x07 is stored as 0xF8.
    image[TwoFileVolume::file_b() + 23] = static_cast<uint8_t>(~c.bits);
    if (c.bits == 0x3F) image[TwoFileVolume::file_b() + 16] ^= 0x55;  // an invalid header may not sum
    std::vector<FFS_FILE> files;
    FLASH_RESULT end = walk_files(image, &files);
    EXPECT_EQ(end.Problem, FlashEnd) << c.name << ": " << FlashProblemText(end.Problem);
    // An unfinished header is an interrupted write, not damage: the walk ends with FlashEnd at the
    // start of the second file and hands out only the first.
    if (!c.live) {
      EXPECT_EQ(files.size(), 1u) << c.name;
      EXPECT_EQ(end.Offset, TwoFileVolume::file_b()) << c.name;
      continue;
    }
    ASSERT_EQ(files.size(), 2u) << c.name;
    // Dead files are still handed out by the walk, marked as not live. It is up to the caller, or
    // to FindFfsFile, to pass over them.
    EXPECT_EQ(files[1].Live != 0, *c.live) << c.name;
  }
}

// Copies of one file at different stages of an update share a name. The data bytes 1, 2 and 3 keep
// the copies distinct, and the test tells by offset which one was found.
TEST(FfsFileReader, FindsTheLiveCopyPastPadAndDeletedFiles) {
  flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
  bytes old_copy = flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes(3, 1)});
  old_copy[23] = static_cast<uint8_t>(~0x1F);  // deleted
  uint32_t deleted = writer.add(old_copy);
  // The writer fills the gap with a pad file that ends exactly at 0x200, so the next file begins
  // there. The walk returns that pad file too, which makes three files in all.
  writer.pad_to(0x200);
  bytes marked = flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes(3, 2)});
  marked[23] = static_cast<uint8_t>(~0x0F);  // marked for update: in use until its successor is valid
  uint32_t marked_at = writer.add(marked);
  bytes image = writer.finish();
  FIRMWARE_VOLUME volume;
  ASSERT_EQ(ReadFirmwareVolume(view_of(image), 0, &volume).Problem, FlashOk);
  std::vector<FFS_FILE> files;
  ASSERT_EQ(walk_files(image, &files).Problem, FlashEnd);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(offset_in(image, files[0].Bytes), deleted);
  EXPECT_FALSE(files[0].Live);
  EXPECT_EQ(files[1].Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(offset_in(image, files[1].Bytes) + files[1].Bytes.Size, 0x200u);
  FFS_FILE found;
  // The deleted copy comes first in the volume and has the same name, so a search that stopped at
  // the first match would return the wrong one.
  ASSERT_EQ(FindFfsFile(&volume, &kFileA, &found).Problem, FlashOk);
  EXPECT_EQ(offset_in(image, found.Bytes), marked_at);

  // The writer goes on from where it was, so the second image has the earlier files at the same
  // places and the successor after them.
  writer.pad_to(0x400);
  uint32_t successor = writer.add(flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes(3, 3)}));
  image = writer.finish();
  // The image has been assigned anew, and the old volume record described the earlier bytes. It
  // must be read again before any search.
  ASSERT_EQ(ReadFirmwareVolume(view_of(image), 0, &volume).Problem, FlashOk);
  ASSERT_EQ(FindFfsFile(&volume, &kFileA, &found).Problem, FlashOk);
  // Two live copies now exist. The one marked for update lies at the lower offset, yet the valid
  // successor must win, so the search can't settle for the first live match.
  EXPECT_EQ(offset_in(image, found.Bytes), successor);
  EXPECT_EQ(FindFfsFile(&volume, &kFileB, &found).Problem, FlashNotFound);
}

TEST(FfsFileReader, LargeFileInAThirdFileSystemVolume) {
  flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM3_GUID, 0x1000, 0x1000);
  // A large file has a 32-byte header: the usual 24 bytes with a Size of zero, then a 64-bit
  // ExtendedSize. With 0x20 bytes of data the whole file is 0x40 bytes.
  bytes large = as_large_file(flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes(0x20, 7)}));
  uint32_t at = writer.add(large);
  bytes image = writer.finish();
  std::vector<FFS_FILE> files;
  ASSERT_EQ(walk_files(image, &files).Problem, FlashEnd);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].HeaderSize, 32u);
  EXPECT_EQ(files[0].Bytes.Size, large.size());
  EXPECT_EQ(offset_in(image, files[0].Data), at + 32);
  EXPECT_EQ(files[0].Data.Size, 0x20u);

  // Each field of the larger header is read: its Size, all 64 bits of ExtendedSize, and the
  // checksum over all 32 bytes.
  expect_cases(image, [](const bytes &b) { return walk_files(b); }, FlashEnd,
               {
                   {"a 24-bit Size beside the extended one",
                    [at](bytes &b) {
                      // In a large file the 24-bit Size must stay zero. Two sizes side by side
                      // could disagree, so the pair is refused even though the checksum, made over
                      // all 32 bytes, is right.
                      put24(b, at + 20, 0x48);
                      fix_file_header_checksum(b, at, 32);
                    },
                    FlashFileBadLargeSize, at + 20},
                   {"an ExtendedSize above 4 GiB",
                    [at](bytes &b) {
                      // Cut down to 32 bits this would be 0x48, a size that fits in the volume.
                      // Only a check on all 64 bits catches it.
                      put64(b, at + 24, 0x100000048ull);
                      fix_file_header_checksum(b, at, 32);
                    },
                    FlashFileBadSize, at + 24},
                   {"ExtendedSize changed, its checksum not", [at](bytes &b) { b[at + 24] = 0x38; },
                    FlashFileBadHeaderChecksum, at + 16},
               });
  bytes above = image;
  // Detail must carry the full 64-bit value, so that a message shows the size that was stored and
  // not its lower half.
  put64(above, at + 24, 0x100000048ull);
  fix_file_header_checksum(above, at, 32);
  EXPECT_EQ(walk_files(above).Detail, 0x100000048ull) << "printed whole";

  // The attribute means nothing in a volume of the second file system: a 24-byte header
  // whose Size of zero is smaller than itself.
  flash::volume_writer second(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
  second.add(large);
  EXPECT_EQ(walk_files(second.finish()).Problem, FlashFileBadSize);
}

// The sections of the first file, then the problem that ended the walk.
FLASH_RESULT walk_sections(const bytes &image, std::vector<FFS_SECTION> *sections = nullptr) {
  // The path runs from volume to file to sections, and the first level that fails gives the
  // result. In these calls the image has no added Origin, so a section's offset counts from the
  // start of the volume and not from the file's data.
  FIRMWARE_VOLUME volume;
  FFS_FILE file;
  FLASH_RESULT result = ReadFirmwareVolume(view_of(image), 0, &volume);
  if (result.Problem != FlashOk) return result;
  result = FindFfsFile(&volume, &kFileA, &file);
  if (result.Problem != FlashOk) return result;
  // The section cursor counts from the start of the file's data, unlike the file cursor, which
  // starts at FilesOffset within the volume.
  uint32_t cursor = 0;
  FFS_SECTION section;
  while ((result = NextFfsSection(file.Data, &cursor, &section)).Problem == FlashOk) {
    if (sections != nullptr) sections->push_back(section);
  }
  return result;
}

TEST(FfsSectionReader, DamagedSections) {
  const uint32_t data = TwoFileVolume::file_a + 24;
  const uint32_t raw = data + 24;  // the dependency section is 22 bytes, the next one at 24
  const uint32_t end = TwoFileVolume::file_a + 24 + static_cast<uint32_t>(TwoFileVolume::file_a_data().size());
  // Gives a damage function that rewrites the 24-bit size at the start of a section. The section
  // lies in data the file's checksum covers, so that checksum is made again; otherwise the file
  // would be at fault before its sections were.
  auto changed = [](uint32_t at, uint32_t size) {
    return [at, size](bytes &v) {
      put24(v, at, size);
      fix_file_data_checksum(v, TwoFileVolume::file_a);
    };
  };
  // 0xFFFFF0 is an ordinary, far too large size, while 0xFFFFFF means that the real size is in the
  // next 4 bytes. In the dependency section those bytes are the start of its expression, which
  // read as a size run out of the file. A raw section cut to 4 bytes is a valid empty one, so the
  // fault is found in what follows, at raw + 4.
  expect_cases(TwoFileVolume::build(), [](const bytes &image) { return walk_sections(image); }, FlashEnd,
               {
                   {"section running out of its file", changed(raw, 10), FlashSectionOutOfFile, raw},
                   {"section past the end of the volume", changed(raw, 0xFFFFF0), FlashSectionOutOfFile, raw},
                   {"size below the section header", changed(data, 3), FlashSectionBadSize, data},
                   {"extended size running out of its file", changed(data, 0xFFFFFF), FlashSectionOutOfFile, data},
                   {"leftover bytes read as a section header", changed(raw, 4), FlashSectionOutOfFile, raw + 4},
               });
  std::vector<FFS_SECTION> sections;
  // The volume is a temporary that is gone after this statement. The views in the sections then
  // point at freed memory, so the checks below use only Type, Size and Origin, never Bytes.
  EXPECT_EQ(walk_sections(TwoFileVolume::build(), &sections).Offset, end);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].Type, EFI_SECTION_PEI_DEPEX);
  // 22 bytes less the 4-byte section header.
  EXPECT_EQ(sections[0].Data.Size, 18u);
  EXPECT_EQ(sections[1].Type, EFI_SECTION_RAW);
  EXPECT_EQ(sections[1].Data.Origin, raw + 4);
}

TEST(FfsSectionReader, ExtendedHeaderAndSearchByType) {
  bytes data = flash::section(EFI_SECTION_USER_INTERFACE, bytes{'A', 0, 0, 0});
  // An extended section header: three bytes of 0xFF in place of the size, the type, then a 32-bit
  // size that is filled in next. The header is 8 bytes instead of 4, so with three data bytes the
  // section takes 11.
  bytes extended = {0xFF, 0xFF, 0xFF, EFI_SECTION_RAW, 0, 0, 0, 0, 9, 9, 9};
  put32(extended, 4, static_cast<uint32_t>(extended.size()));
  data = flash::join_sections({data, extended, flash::section(EFI_SECTION_VERSION, bytes{1, 0, 0, 0})});
  FFS_SECTION section;
  ASSERT_EQ(FindFfsSection(view_of(data), EFI_SECTION_RAW, &section).Problem, FlashOk);
  EXPECT_EQ(section.Bytes.Size, 11u);
  EXPECT_EQ(section.Data.Size, 3u);
  // The user interface section before it takes 8 bytes, 4 of header and 4 of text, and the
  // extended header takes 8 more.
  EXPECT_EQ(section.Data.Origin, 8u + 8u);
  ASSERT_EQ(FindFfsSection(view_of(data), EFI_SECTION_VERSION, &section).Problem, FlashOk);
  EXPECT_EQ(section.Bytes.Origin, 20u) << "at the 4-byte boundary after the 11-byte section";
  EXPECT_EQ(FindFfsSection(view_of(data), EFI_SECTION_TE, &section).Problem, FlashNotFound);
}

constexpr EFI_GUID kPpiA = {0xA0A0A0A0, 0xA0A0, 0xA0A0, {0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0}};
constexpr EFI_GUID kPpiB = {0xB0B0B0B0, 0xB0B0, 0xB0B0, {0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0}};

// Copies the GUID as it lies in memory, which on a little-endian machine is also how it is stored
// in an expression.
bytes guid_bytes(const EFI_GUID &guid) {
  const auto *raw = reinterpret_cast<const uint8_t *>(&guid);
  return bytes(raw, raw + sizeof guid);
}
// PUSH is one opcode byte followed by a 16-byte GUID, 17 bytes in all. The offsets of 0x111 in the
// damage table come from this length.
bytes push(const EFI_GUID &guid) {
  bytes out = {EFI_DEP_PUSH};
  bytes name = guid_bytes(guid);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}
bytes expression(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
const bytes kAnd = {EFI_DEP_AND}, kOr = {EFI_DEP_OR}, kNot = {EFI_DEP_NOT}, kTrue = {EFI_DEP_TRUE},
            kFalse = {EFI_DEP_FALSE}, kEnd = {EFI_DEP_END};

// Only kPpiA is installed.
BOOLEAN only_a_installed(VOID *, const EFI_GUID *guid) { return FlashGuidEqual(guid, &kPpiA) ? TRUE : FALSE; }

// Each expression is viewed with an Origin of 0x100, so the opcode after one PUSH is at 0x100 + 17
// = 0x111. BEFORE, AFTER and SOR belong to the DXE phase and have no meaning for a PEIM, so they
// are refused like any unknown opcode.
TEST(DependencyReader, DamagedExpressions) {
  struct ExpressionCase {
    const char *name;
    bytes expression;
    FLASH_PROBLEM problem;
    uint32_t offset;
    // For a faulty opcode this is the opcode itself. When the expression does not leave exactly
    // one result it is the number left on the stack: 2 for two pushes, 0 for END alone.
    uint32_t detail;
  };
  bytes deep;
  // The stack holds 64 values. The 65th push is the one that fails, at 0x100 + 64 = 0x140.
  for (int i = 0; i < 65; ++i) deep.push_back(EFI_DEP_TRUE);
  const ExpressionCase cases[] = {
      {"no END", push(kPpiA), FlashDependencyNoEnd, 0x111, 0},
      {"empty", {}, FlashDependencyNoEnd, 0x100, 0},
      {"PUSH cut short", {EFI_DEP_PUSH, 1, 2, 3}, FlashTruncated, 0x100, EFI_DEP_PUSH},
      {"BEFORE", expression({{EFI_DEP_BEFORE}, guid_bytes(kPpiA), kEnd}), FlashDependencyUnknownOpcode, 0x100,
       EFI_DEP_BEFORE},
      {"AFTER", expression({{EFI_DEP_AFTER}, guid_bytes(kPpiA), kEnd}), FlashDependencyUnknownOpcode, 0x100,
       EFI_DEP_AFTER},
      {"SOR", expression({{EFI_DEP_SOR}, push(kPpiA), kEnd}), FlashDependencyUnknownOpcode, 0x100, EFI_DEP_SOR},
      {"an opcode no one defined", expression({push(kPpiA), {0xE7}, kEnd}), FlashDependencyUnknownOpcode, 0x111, 0xE7},
      {"AND of one operand", expression({kTrue, kAnd, kEnd}), FlashDependencyUnderflow, 0x101, EFI_DEP_AND},
      {"NOT of nothing", expression({kNot, kEnd}), FlashDependencyUnderflow, 0x100, EFI_DEP_NOT},
      {"two results", expression({kTrue, kTrue, kEnd}), FlashDependencyNotOneResult, 0x102, 2},
      {"END alone", kEnd, FlashDependencyNotOneResult, 0x100, 0},
      {"bytes after END", expression({kTrue, kEnd, {0}}), FlashDependencyAfterEnd, 0x102, 0},
      {"deeper than the stack", expression({deep, kEnd}), FlashDependencyTooDeep, 0x140, EFI_DEP_TRUE},
  };
  for (const ExpressionCase &c : cases) {
    // 2 is neither TRUE nor FALSE, so it shows whether the evaluator wrote a verdict. On a damaged
    // expression it must leave the value alone.
    BOOLEAN satisfied = 2;
    FLASH_RESULT result = EvaluatePeiDependency(view_of(c.expression, 0x100), only_a_installed, nullptr, &satisfied);
    EXPECT_EQ(result.Problem, c.problem) << c.name << ": got \"" << FlashProblemText(result.Problem) << "\"";
    EXPECT_EQ(result.Offset, c.offset) << c.name;
    EXPECT_EQ(result.Detail, c.detail) << c.name;
    EXPECT_EQ(satisfied, 2) << c.name << ": no verdict on a damaged expression";
  }
}

TEST(DependencyReader, EvaluatesAgainstTheInstalledPpis) {
  struct Verdict {
    const char *name;
    bytes expression;
    bool satisfied;
  };
  // Expressions are in postfix order, operands first. The longest one goes: push FALSE, B as
  // FALSE, and FALSE; NOT turns the top into TRUE; the first OR joins it with B to TRUE, the
  // second with the first FALSE to TRUE, which END finds as the only value.
  const Verdict cases[] = {
      {"installed", expression({push(kPpiA), kEnd}), true},
      {"not installed", expression({push(kPpiB), kEnd}), false},
      {"A AND B", expression({push(kPpiA), push(kPpiB), kAnd, kEnd}), false},
      {"A OR B", expression({push(kPpiA), push(kPpiB), kOr, kEnd}), true},
      {"NOT B", expression({push(kPpiB), kNot, kEnd}), true},
      {"NOT (A AND TRUE)", expression({push(kPpiA), kTrue, kAnd, kNot, kEnd}), false},
      {"FALSE OR (B OR NOT FALSE)", expression({kFalse, push(kPpiB), kFalse, kNot, kOr, kOr, kEnd}), true},
      {"TRUE", expression({kTrue, kEnd}), true},
  };
  for (const Verdict &c : cases) {
    // Starting from 2 makes sure the verdict compared below was written by this call.
    BOOLEAN satisfied = 2;
    ASSERT_EQ(EvaluatePeiDependency(view_of(c.expression), only_a_installed, nullptr, &satisfied).Problem, FlashOk)
        << c.name;
    EXPECT_EQ(satisfied, c.satisfied ? TRUE : FALSE) << c.name;
  }
  BOOLEAN satisfied = 2;
  bytes installed = expression({push(kPpiA), kEnd});
  // Without a check function every PUSH counts as not installed, so even the PPI that the other
  // cases find gives FALSE here, and the call still succeeds.
  ASSERT_EQ(EvaluatePeiDependency(view_of(installed), nullptr, nullptr, &satisfied).Problem, FlashOk);
  EXPECT_EQ(satisfied, FALSE) << "with no check given, no PPI is installed";
}

// Fits the two image readers to the form expect_cases wants. The image record is local and dropped
// after each call, since the damage tables look only at the result.
std::function<FLASH_RESULT(const bytes &)> image_read(FLASH_RESULT (*reader)(FLASH_VIEW, PE_COFF_IMAGE *)) {
  return [reader](const bytes &input) {
    PE_COFF_IMAGE image;
    return reader(view_of(input), &image);
  };
}

TEST(PeCoffReader, DamagedPe32Images) {
  using P = TinyPe32;
  const uint32_t reloc = P::reloc;
  auto entry_field = P::optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
  auto image_size_field = P::optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage);
  auto relocation = [=](uint16_t entry) { return [=](bytes &b) { put16(b, reloc + 8, entry); }; };
  expect_cases(
      P::build(), image_read(ReadPe32Image), FlashOk,
      {
          {"truncated", [](bytes &b) { b.resize(0x30); }, FlashTruncated, 0},
          {"no MZ", [](bytes &b) { b[1] = 'X'; }, FlashImageBadDosSignature, 0},
          {"PE header past the end", [](bytes &b) { put32(b, 0x3C, 0x1000); }, FlashTruncated, 0x3C},
          {"no PE signature", [](bytes &b) { b[P::pe + 2] = 1; }, FlashImageBadPeSignature, P::pe},
          {"a PE32+ image", [](bytes &b) { put16(b, P::optional, 0x20B); }, FlashImageNotPe32, P::optional},
          {"optional header too small for its directories", [](bytes &b) { put16(b, P::pe + 20, 100); },
           FlashImageNotPe32, P::pe + 20},
          {"section table past the end", [](bytes &b) { put16(b, P::pe + 6, 200); }, FlashTruncated, P::section_table},
          {"section's raw data past the end of the file", [](bytes &b) { put32(b, P::section(0) + 16, 0x1000); },
           FlashImageSectionOutOfFile, static_cast<uint32_t>(P::section(0))},
          {"section past SizeOfImage", [image_size_field](bytes &b) { put32(b, image_size_field, 0x250); },
           FlashImageSectionOutsideImage, static_cast<uint32_t>(P::section(2))},
          {"entry point outside the sections", [entry_field](bytes &b) { put32(b, entry_field, 0x1000); },
           FlashImageEntryOutside, static_cast<uint32_t>(entry_field)},
          {"entry point in the section table, whose bytes are no code",
           [entry_field](bytes &b) { put32(b, entry_field, P::section_table + 4); }, FlashImageEntryOutside,
           static_cast<uint32_t>(entry_field)},
          {"entry point in the DOS header", [entry_field](bytes &b) { put32(b, entry_field, 2); },
           FlashImageEntryOutside, static_cast<uint32_t>(entry_field)},
          {"a section overlapping the one before it", [](bytes &b) { put32(b, P::section(1) + 12, P::text + 0x20); },
           FlashImageSectionsOutOfOrder, static_cast<uint32_t>(P::section(1))},
          {"sections out of order", [](bytes &b) { put32(b, P::section(2) + 12, 0x1A0); },
           FlashImageSectionsOutOfOrder, static_cast<uint32_t>(P::section(2))},
          {"relocation directory outside the image",
           [](bytes &b) { put32(b, P::directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC), 0x5000); },
           FlashImageDirectoryOutside, static_cast<uint32_t>(P::directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC))},
          {"debug directory running out of its section",
           [](bytes &b) { put32(b, P::directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), P::rdata + 0x30); },
           FlashImageDirectoryOutside, static_cast<uint32_t>(P::directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG))},
          {"relocation block smaller than its header", [=](bytes &b) { put32(b, reloc + 4, 4); },
           FlashImageBadRelocationBlock, reloc},
          {"relocation block past its directory", [=](bytes &b) { put32(b, reloc + 4, 24); },
           FlashImageBadRelocationBlock, reloc},
          {"relocation outside the image", [=](bytes &b) { put32(b, reloc, 0x250); }, FlashImageRelocationOutside,
           reloc + 8},
          {"relocation across the end of its section", relocation(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | 0x3E),
           FlashImageRelocationOutside, reloc + 8},
          {"relocation of another kind (DIR64)", relocation(10 << 12 | 0x10), FlashImageBadRelocationType, reloc + 8},
      });
}

TEST(PeCoffReader, DamagedTeImages) {
  using P = TinyPe32;
  const uint32_t moved = P::section_table - sizeof(EFI_TE_IMAGE_HEADER);  // TE offset = image offset - moved
  const uint32_t reloc = P::reloc - moved;
  expect_cases(
      flash::pe32_to_te(P::build()), image_read(ReadTeImage), FlashOk,
      {
          {"truncated", [](bytes &b) { b.resize(20); }, FlashTruncated, 0},
          {"no VZ", [](bytes &b) { b[0] = 'M'; }, FlashImageBadTeSignature, 0},
          {"StrippedSize below the TE header", [](bytes &b) { put16(b, 6, 39); }, FlashImageBadStrippedSize, 6},
          {"StrippedSize past the first section's data", [](bytes &b) { put16(b, 6, 0x200); },
           FlashImageSectionOutOfFile, 40},
          {"cut inside its last section", [](bytes &b) { b.resize(b.size() - 8); }, FlashImageSectionOutOfFile,
           40 + 80},
          {"entry point among the stripped headers", [](bytes &b) { put32(b, 8, 0x10); }, FlashImageEntryOutside, 8},
          {"entry point in the TE header itself", [=](bytes &b) { put32(b, 8, moved + 8); }, FlashImageEntryOutside, 8},
          {"entry point in the kept section table", [](bytes &b) { put32(b, 8, P::section_table + 4); },
           FlashImageEntryOutside, 8},
          {"relocation outside the image", [=](bytes &b) { put32(b, reloc, 0x250); }, FlashImageRelocationOutside,
           reloc + 8},
          {"relocation directory outside the image", [](bytes &b) { put32(b, 24, 0x9000); }, FlashImageDirectoryOutside,
           24},
      });
}

TEST(PeCoffReader, ReadsTheSameImageInBothForms) {
  bytes pe32 = TinyPe32::build();
  bytes te = flash::pe32_to_te(pe32);
  PE_COFF_IMAGE pe_image;
  PE_COFF_IMAGE te_image;
  ASSERT_EQ(ReadPe32Image(view_of(pe32), &pe_image).Problem, FlashOk);
  ASSERT_EQ(ReadTeImage(view_of(te), &te_image).Problem, FlashOk);
  // The kept part begins at the section table, so the stripped size is the offset that table had
  // in the PE32 file.
  EXPECT_EQ(te_image.StrippedSize, TinyPe32::section_table);
  for (const PE_COFF_IMAGE *image : {&pe_image, &te_image}) {
    EXPECT_EQ(image->Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(image->Subsystem, 0x0B);
    EXPECT_EQ(image->NumberOfSections, 3);
    EXPECT_EQ(image->AddressOfEntryPoint, TinyPe32::entry);
    EXPECT_EQ(image->ImageBase, TinyPe32::image_base);
    EXPECT_EQ(image->SizeOfImage, TinyPe32::size_of_image);
    BASE_RELOCATION_CURSOR cursor = {0, 0};
    BASE_RELOCATION relocation;
    std::vector<uint32_t> rvas;
    // Relocation offsets refer to the file the image was read from, so the bytes must be picked to
    // match.
    const bytes &file = image == &pe_image ? pe32 : te;
    // The loop also stops on a damaged block. The comparison of the whole list afterwards would
    // reveal that, since entries would be missing.
    while (NextBaseRelocation(image, &cursor, &relocation).Problem == FlashOk) {
      rvas.push_back(relocation.Rva);
      // In this small PE32 file the fixed-up fields lie at file offsets equal to their RVAs, so
      // the RVA can index it directly. The TE file has the same field at another offset, and both
      // must give the same value.
      EXPECT_EQ(get32(file, relocation.Offset), get32(pe32, relocation.Rva)) << "the fixed-up field itself";
    }
    EXPECT_EQ(rvas, (std::vector<uint32_t>{TinyPe32::fixups[0], TinyPe32::fixups[1]}));
  }
}

TEST(PeCoffReader, TeRunsInPlaceOnlyWhereItWasRebased) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  uint64_t header_at = 0xFFF00100;
  // The section table, at RVA section_table, sits 40 bytes after the TE header in flash. An image
  // base of header_at + 40 - section_table thus makes base plus RVA the true address of every kept
  // byte.
  uint64_t base = header_at + 40 - TinyPe32::section_table;
  bytes rebased = flash::rebase_te(te, base);
  PE_COFF_IMAGE image;
  ASSERT_EQ(ReadTeImage(view_of(rebased), &image).Problem, FlashOk);
  EXPECT_EQ(TeImageBaseFor(header_at, image.StrippedSize), base);
  EXPECT_TRUE(TeRunsInPlaceAt(&image, header_at));
  // Moving the file by 32 bytes moves the base it needs by 32 as well, so the addresses fixed up
  // for the first place no longer fit.
  EXPECT_FALSE(TeRunsInPlaceAt(&image, header_at + 32));
  ASSERT_EQ(ReadTeImage(view_of(te), &image).Problem, FlashOk);
  EXPECT_FALSE(TeRunsInPlaceAt(&image, header_at)) << "not rebased";
  // A section whose memory is larger than its file data needs zeroed memory: not in place.
  put32(rebased, 40 + 2 * 40 + 8, 0x40);
  // The image is still sound and still rebased for this address, so it reads without a problem;
  // only the answer about running in place changes.
  ASSERT_EQ(ReadTeImage(view_of(rebased), &image).Problem, FlashOk);
  EXPECT_FALSE(TeRunsInPlaceAt(&image, header_at));
}

// The update variable's store: one variable at 28, its name at 88, its data at 124.
bytes one_variable_store() {
  // The positions follow from the sizes: a 28-byte store header, a 60-byte variable header, and a
  // name of 17 characters and a terminator, 36 bytes in UTF-16. That gives 28 + 60 = 88 for the
  // name and 88 + 36 = 124 for the data.
  return flash::variable_store(0x200, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, bytes(8, 0x11)}});
}

FLASH_RESULT walk_variables(const bytes &input) {
  VARIABLE_STORE store;
  FLASH_RESULT result = ReadVariableStore(view_of(input), &store);
  if (result.Problem != FlashOk) return result;
  uint32_t cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE variable;
  // The body is empty because only the result that ends the walk matters here.
  while ((result = NextVariable(&store, &cursor, &variable)).Problem == FlashOk) {
  }
  return result;
}

TEST(VariableStoreReader, DamagedStores) {
  constexpr uint32_t v = 28;
  // In the store header the size is at 16, the format at 20 and the state at 21. In a variable
  // header the name size is at 36 and the data size at 40. Two rows shrink the store instead of
  // touching the variable: 30 bytes can't hold its 60-byte header, and 20 bytes after that header
  // can't hold its 36-byte name.
  expect_cases(
      one_variable_store(), walk_variables, FlashEnd,
      {
          {"truncated", [](bytes &b) { b.resize(20); }, FlashTruncated, 0},
          {"not the authenticated store", [](bytes &b) { b[0] ^= 1; }, FlashStoreBadSignature, 0},
          {"size past the end", [](bytes &b) { put32(b, 16, 0x201); }, FlashStoreBadSize, 16},
          {"size below the header", [](bytes &b) { put32(b, 16, 27); }, FlashStoreBadSize, 16},
          {"not formatted", [](bytes &b) { b[20] = 0xFF; }, FlashStoreBadFormat, 20},
          {"not healthy", [](bytes &b) { b[21] = 0xFF; }, FlashStoreBadState, 21},
          {"variable header cut short", [](bytes &b) { put32(b, 16, v + 30); }, FlashVariableCutShort, v},
          {"name past the end of the store", [](bytes &b) { put32(b, 16, v + 60 + 20); }, FlashVariableCutShort,
           v + 36},
          {"data past the end of the store", [](bytes &b) { put32(b, v + 40, 0x1000); }, FlashVariableCutShort, v + 40},
          {"odd name size", [](bytes &b) { put32(b, v + 36, 35); }, FlashVariableBadName, v + 36},
          {"no name", [](bytes &b) { put32(b, v + 36, 0); }, FlashVariableBadName, v + 36},
          {"no StartId: the walk ends", [](bytes &b) { b[v] = 0; }, FlashEnd, v},
      });
}

TEST(VariableStoreReader, FindsTheLiveCopy) {
  constexpr EFI_GUID other_vendor = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Makes one stored copy. The state tells how far its life has gone, and the value fills its 8
  // data bytes so that the copy found can be recognised.
  auto copy = [](uint8_t state, uint8_t value, std::u16string name = u"CapsuleUpdateData",
                 EFI_GUID vendor = EFI_CAPSULE_VENDOR_GUID) {
    return flash::variable_entry{name, vendor, 7, bytes(8, value), state};
  };
  struct StoreCase {
    const char *name;
    std::vector<flash::variable_entry> variables;
    std::optional<uint8_t> found;  // the value of the copy found
  };
  // Each step of a variable's life clears more bits of its state: 0xFF, 0x7F with the header
  // written, 0x3F added, 0x3E in deleted transition, 0x3C deleted. A copy in transition counts
  // only if no added copy exists, wherever in the store that one lies, so the search can't stop at
  // a 0x3E. The names one character shorter and longer make sure that a shared beginning is not
  // taken for a match.
  const StoreCase cases[] = {
      {"added", {copy(0x3F, 1)}, 1},
      {"in deleted transition, alone", {copy(0x3E, 1)}, 1},
      {"in deleted transition, then its successor", {copy(0x3E, 1), copy(0x3F, 2)}, 2},
      {"the successor first", {copy(0x3F, 2), copy(0x3E, 1)}, 2},
      {"deleted, then added", {copy(0x3C, 1), copy(0x3F, 2)}, 2},
      {"deleted", {copy(0x3C, 1)}, std::nullopt},
      {"header written only", {copy(0x7F, 1)}, std::nullopt},
      {"being written", {copy(0xFF, 1)}, std::nullopt},
      {"another vendor", {copy(0x3F, 1, u"CapsuleUpdateData", other_vendor)}, std::nullopt},
      {"a shorter name", {copy(0x3F, 1, u"CapsuleUpdateDat")}, std::nullopt},
      {"a longer name", {copy(0x3F, 1, u"CapsuleUpdateData1")}, std::nullopt},
      {"among others", {copy(0x3F, 5, u"Boot0000"), copy(0x3F, 3), copy(0x3F, 6, u"Lang")}, 3},
  };
  for (const StoreCase &c : cases) {
    bytes image = flash::variable_store(0x400, c.variables);
    VARIABLE_STORE store;
    ASSERT_EQ(ReadVariableStore(view_of(image), &store).Problem, FlashOk) << c.name;
    STORED_VARIABLE variable;
    FLASH_RESULT result = FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable);
    // A missing variable is FlashNotFound and not FlashEnd, so a caller can tell it from the end
    // of a walk.
    if (!c.found) {
      EXPECT_EQ(result.Problem, FlashNotFound) << c.name;
      continue;
    }
    ASSERT_EQ(result.Problem, FlashOk) << c.name;
    ASSERT_EQ(variable.Data.Size, 8u) << c.name;
    EXPECT_EQ(variable.Data.Bytes[0], *c.found) << c.name;
    EXPECT_EQ(variable.Attributes, 7u) << c.name;
  }

  // The walk stops at the first header without its StartId: what lies after is not read.
  bytes image = flash::variable_store(0x400, {copy(0x3F, 5, u"Lang"), copy(0x3F, 3)});
  // Offset 28 is the first byte of the first variable's StartId. Without it the size of that
  // variable is not to be relied on, so the sound copy after it can't be reached either.
  image[28] = 0;
  VARIABLE_STORE store;
  ASSERT_EQ(ReadVariableStore(view_of(image), &store).Problem, FlashOk);
  STORED_VARIABLE variable;
  EXPECT_EQ(FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable).Problem, FlashNotFound);
}

}  // namespace
