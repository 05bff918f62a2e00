// The writers, read back through the freestanding readers, with the bytes that must be
// exact pinned here: states, erase polarity, checksums, the TE header and its base.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_file_writer.h"
#include "flash/ffs_section_reader.h"
#include "flash/ffs_section_writer.h"
#include "flash/firmware_volume_reader.h"
#include "flash/firmware_volume_writer.h"
#include "flash/flash_image.h"
#include "flash/pe_coff_reader.h"
#include "flash/pe_coff_writer.h"
#include "flash/text.h"
#include "flash/variable_store_image.h"
#include "flash/variable_store_reader.h"
#include "flash_fixture.h"
#include "records/capsule_handoff_file.h"
#include "records/variable_store.h"

namespace {

using namespace flash_test;

// Pins the 24-byte file header byte for byte, then varies one input at a time against it: the
// erase polarity, the checksum attribute, and last a pad file.
TEST(FfsWriter, HeaderBytesUnderEitherErasePolarity) {
  // The GUID takes 16 bytes; then come the header checksum, the file checksum, the type, the
  // attributes, a 3-byte size and the state. The size 0x1B is 24 header bytes plus 3 of data. The
  // data sums to 6, so its checksum is 0x100 - 6 = 0xFA. The header, with the state and the file
  // checksum counted as zero, sums to 0x3D5 before its own checksum, and 0x2B brings the low byte
  // to zero.
  const bytes header = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55,
                        0x55, 0x55, 0x55, 0x55, 0x2B, 0xFA, 0x06, 0x40, 0x1B, 0x00, 0x00, 0xF8};
  bytes file = flash::ffs_file({kFileA, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, bytes{1, 2, 3}});
  EXPECT_EQ(bytes(file.begin(), file.begin() + 24), header);
  EXPECT_EQ(bytes(file.begin() + 24, file.end()), (bytes{1, 2, 3}));
  // Under erase polarity 0 the state is written as its bits; nothing else changes.
  bytes zero = flash::ffs_file({kFileA, EFI_FV_FILETYPE_PEIM, FFS_ATTRIB_CHECKSUM, bytes{1, 2, 3}}, false);
  // The state's bits are 0x07, and 0xF8 in the header above is their complement. The header
  // checksum leaves the state out, which is why the first 23 bytes can be the same under both
  // polarities.
  EXPECT_EQ(zero[23], 0x07);
  EXPECT_EQ(bytes(zero.begin(), zero.begin() + 23), bytes(header.begin(), header.begin() + 23));
  // Without the checksum attribute the file checksum is 0xAA, whatever the data.
  bytes fixed = flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes{1, 2, 3}});
  EXPECT_EQ(fixed[17], 0xAA);
  // The argument is the size of the whole file: 40 bytes less the 24-byte header leave 16 bytes of
  // data.
  bytes pad = flash::pad_file(40);
  EXPECT_EQ(pad.size(), 40u);
  EXPECT_EQ(pad[18], EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_EQ(bytes(pad.begin() + 24, pad.end()), bytes(16, 0xFF)) << "a pad file's data is erased flash";
}

TEST(SectionWriter, CommonAndExtendedHeaders) {
  // The size in the first three bytes, low byte first, counts the 4-byte header too: 4 + 3 = 7.
  EXPECT_EQ(flash::section(EFI_SECTION_RAW, bytes{1, 2, 3}), (bytes{7, 0, 0, EFI_SECTION_RAW, 1, 2, 3}));
  // Each section has to start at a multiple of four. The first ends at 5, so three zeros carry the
  // second to 8, and nothing is added after the last.
  EXPECT_EQ(flash::join_sections({bytes{1, 2, 3, 4, 5}, bytes{6}}), (bytes{1, 2, 3, 4, 5, 0, 0, 0, 6}));
  // With a 4-byte header this section would be exactly FFS_SIZE_EXTENDED bytes long, a value the
  // 24-bit size field reserves to say that the real size follows. So the header grows to 8 bytes
  // and the whole to FFS_SIZE_EXTENDED + 4.
  bytes large = flash::section(EFI_SECTION_RAW, bytes(FFS_SIZE_EXTENDED - 4, 0));
  ASSERT_EQ(large.size(), FFS_SIZE_EXTENDED + 4u);
  // The low 24 bits are all ones, the mark of an extended header, and the top byte is the type.
  // The true size is the 32-bit word that follows.
  EXPECT_EQ(get32(large, 0), 0x19FFFFFFu);
  EXPECT_EQ(get32(large, 4), large.size());
  FFS_SECTION section;
  uint32_t cursor = 0;
  ASSERT_EQ(NextFfsSection(view_of(large), &cursor, &section).Problem, FlashOk);
  EXPECT_EQ(section.Data.Size, FFS_SIZE_EXTENDED - 4u);
  EXPECT_EQ(flash::section(EFI_SECTION_RAW, bytes(FFS_SIZE_EXTENDED - 5, 0)).size(), FFS_SIZE_EXTENDED - 1u)
      << "the largest section with a common header";
}

TEST(VolumeWriter, HeaderBytesAndTheTopFile) {
  flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x2000, 0x1000);
  // This file takes 24 + 5 = 29 bytes after the 0x48-byte volume header and ends at 0x65. Files
  // start at multiples of 8, so the next one can start at 0x68.
  writer.add(flash::ffs_file({kFileA, EFI_FV_FILETYPE_RAW, 0, bytes(5, 1)}));
  // With its header this is 40 bytes, so it has to start at 0x1FD8 to end at 0x2000. The gap
  // between 0x68 and 0x1FD8 becomes the pad file counted below.
  bytes top = flash::ffs_file({EFI_FFS_VOLUME_TOP_FILE_GUID, EFI_FV_FILETYPE_RAW, 0, bytes(16, 2)});
  writer.add_top(top);
  bytes image = writer.finish();
  ASSERT_EQ(image.size(), 0x2000u);
  EXPECT_EQ(bytes(image.begin(), image.begin() + 16), bytes(16, 0)) << "ZeroVector";
  EXPECT_EQ(get64(image, 32), 0x2000u) << "FvLength";
  EXPECT_EQ(get32(image, 40), 0x4856465Fu) << "_FVH";
  EXPECT_EQ(get32(image, 44), 0x0003FEFFu) << "attributes, erase polarity 1 among them";
  // The fixed part is 56 bytes, and the block map adds two 8-byte entries, the second being the
  // zero terminator: 56 + 16 = 0x48.
  EXPECT_EQ(get16(image, 48), 0x48) << "HeaderLength";
  EXPECT_EQ(get16(image, 52), 0) << "no extended header";
  EXPECT_EQ(image[55], 2) << "revision";
  EXPECT_EQ(get32(image, 56), 2u);
  EXPECT_EQ(get32(image, 60), 0x1000u);
  EXPECT_EQ(get64(image, 64), 0u) << "the block map's end";
  // The checksum field is itself among the 36 words summed, and its value makes the total zero
  // modulo 0x10000. A header field changed after the checksum was set would break this.
  uint16_t sum = 0;
  for (size_t at = 0; at < 0x48; at += 2) sum = static_cast<uint16_t>(sum + get16(image, at));
  EXPECT_EQ(sum, 0) << "header checksum";

  std::vector<FFS_FILE> files;
  FIRMWARE_VOLUME volume;
  ASSERT_EQ(ReadFirmwareVolume(view_of(image), 0, &volume).Problem, FlashOk);
  // The reader advances the cursor itself. Any problem ends the loop, not just the end of the
  // files, so the result is checked afterwards to tell a finished walk from a broken one.
  uint32_t cursor = volume.FilesOffset;
  FFS_FILE file;
  FLASH_RESULT result;
  while ((result = NextFfsFile(&volume, &cursor, &file)).Problem == FlashOk) files.push_back(file);
  EXPECT_EQ(result.Problem, FlashEnd);
  ASSERT_EQ(files.size(), 3u) << "the file, a pad file, the top file";
  EXPECT_EQ(files[1].Type, EFI_FV_FILETYPE_FFS_PAD);
  EXPECT_TRUE(FlashGuidEqual(files[2].Name, &EFI_FFS_VOLUME_TOP_FILE_GUID));
  EXPECT_EQ(files[2].Bytes.Origin + files[2].Bytes.Size, 0x2000u) << "ends at the top of the volume";
  EXPECT_THROW(writer.add(bytes(8, 0)), flash::write_error) << "the volume is full";
}

// The offsets follow from the layout: a 28-byte store header and a 60-byte variable header put the
// name at 88, its 36 bytes end at 124, and the 8-byte value ends at 132.
TEST(VariableStoreWriter, BytesOfTheUpdateVariable) {
  // The number 0x10000 as 64 bits, low byte first.
  bytes value = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  bytes store = flash::variable_store(0x100, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, value}});
  ASSERT_EQ(store.size(), 0x100u);
  EXPECT_TRUE(FlashGuidEqual(store.data(), &EFI_AUTHENTICATED_VARIABLE_GUID));
  EXPECT_EQ(get32(store, 16), 0x100u);
  EXPECT_EQ(store[20], 0x5A) << "formatted";
  EXPECT_EQ(store[21], 0xFE) << "healthy";
  EXPECT_EQ(get16(store, 28), 0x55AA) << "StartId";
  EXPECT_EQ(store[30], 0x3F) << "added";
  EXPECT_EQ(get32(store, 32), 7u) << "non-volatile, boot-service and runtime access";
  EXPECT_EQ(get64(store, 36), 0u) << "MonotonicCount";
  EXPECT_EQ(get32(store, 28 + 36), 36u) << "NameSize: 17 characters and the zero";
  EXPECT_EQ(get32(store, 28 + 40), 8u) << "DataSize";
  EXPECT_TRUE(FlashGuidEqual(&store[28 + 44], &EFI_CAPSULE_VENDOR_GUID));
  EXPECT_EQ(get16(store, 88), u'C');
  EXPECT_EQ(get16(store, 88 + 32), u'a');
  EXPECT_EQ(get16(store, 88 + 34), 0);
  EXPECT_EQ(bytes(store.begin() + 124, store.begin() + 132), value);
  EXPECT_EQ(bytes(store.begin() + 132, store.end()), bytes(0x100 - 132, 0xFF)) << "the rest erased";

  VARIABLE_STORE read;
  ASSERT_EQ(ReadVariableStore(view_of(store), &read).Problem, FlashOk);
  STORED_VARIABLE variable;
  ASSERT_EQ(FindVariable(&read, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable).Problem, FlashOk);
  EXPECT_EQ(bytes(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size), value);
  // The variable ends at 132, or 0x84, so a store of 0x80 bytes is four too short. The writer has
  // to refuse it instead of cutting the value off.
  EXPECT_THROW(flash::variable_store(0x80, {{u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 7, value}}),
               flash::write_error);
}

TEST(TeConverter, StripsTheHeadersAndKeepsTheSections) {
  using P = TinyPe32;
  bytes pe32 = P::build();
  bytes te = flash::pe32_to_te(pe32);
  // Everything before the section table gives way to a 40-byte TE header, so each byte from the
  // table on lies this much lower in the file. RVAs stay as they are; only file offsets change.
  const uint32_t moved = P::section_table - 40;
  ASSERT_EQ(te.size(), pe32.size() - moved);
  EXPECT_EQ(get16(te, 0), 0x5A56) << "VZ";
  EXPECT_EQ(get16(te, 2), IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(te[4], 3) << "sections";
  EXPECT_EQ(te[5], 0x0B) << "subsystem";
  // This counts the bytes taken away, not the net change: an RVA is found in the TE file at RVA -
  // StrippedSize + 40.
  EXPECT_EQ(get16(te, 6), P::section_table) << "StrippedSize";
  EXPECT_EQ(get32(te, 8), P::entry);
  EXPECT_EQ(get32(te, 12), P::text) << "BaseOfCode";
  EXPECT_EQ(get64(te, 16), P::image_base);
  EXPECT_EQ(get32(te, 24), P::reloc);
  EXPECT_EQ(get32(te, 28), P::relocation_block_size);
  EXPECT_EQ(get32(te, 32), P::rdata) << "debug directory";
  EXPECT_EQ(get32(te, 36), 28u);
  // The section table, the sections and .reloc as they were; only the debug entry's file
  // offset moves with the bytes it names.
  bytes expected(pe32.begin() + P::section_table, pe32.end());
  // The vector starts at the section table, so a PE32 file offset becomes an index once
  // section_table is subtracted. In this fixture an RVA is also a file offset, which lets rdata be
  // used directly.
  put32(expected, P::rdata - P::section_table + offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, FileOffset),
        P::debug_data - moved);
  EXPECT_EQ(bytes(te.begin() + 40, te.end()), expected);
  EXPECT_THROW(flash::pe32_to_te(bytes(pe32.begin(), pe32.begin() + 0x100)), flash::write_error);
}

TEST(TeConverter, RebaseMovesEveryFixupAndTheBase) {
  using P = TinyPe32;
  bytes te = flash::pe32_to_te(P::build());
  const uint32_t moved = P::section_table - 40;
  const uint64_t new_base = 0xFFF81000;
  bytes rebased = flash::rebase_te(te, new_base);
  EXPECT_EQ(get64(rebased, 16), new_base);
  for (uint32_t fixup : P::fixups) {
    // A fixup is named by its RVA and holds an absolute address, so it moves by the difference of
    // the two bases: a pointer to image_base + 0x20 becomes 0xFFF81020.
    EXPECT_EQ(get32(rebased, fixup - moved), get32(te, fixup - moved) - P::image_base + new_base);
  }
  // Putting the old fixups and the old base back by hand has to give the input again. A byte
  // changed anywhere else would remain as a difference.
  bytes unchanged = rebased;
  for (uint32_t fixup : P::fixups) put32(unchanged, fixup - moved, get32(te, fixup - moved));
  put64(unchanged, 16, P::image_base);
  EXPECT_EQ(unchanged, te) << "nothing else changed";
  EXPECT_EQ(flash::rebase_te(rebased, P::image_base), te) << "and back";
}

// The check at the end is an EXPECT because gtest's ASSERT macros need a function that returns
// void. After a malformed section the ones read before it are still returned, so a caller has to
// check what it got before indexing.
std::vector<FFS_SECTION> sections_of(FLASH_VIEW data) {
  std::vector<FFS_SECTION> sections;
  uint32_t cursor = 0;
  FFS_SECTION section;
  FLASH_RESULT result;
  while ((result = NextFfsSection(data, &cursor, &section)).Problem == FlashOk) sections.push_back(section);
  EXPECT_EQ(result.Problem, FlashEnd);
  return sections;
}

// Answers for the PPI database when EvaluatePeiDependency asks about a GUID. Just one PPI counts
// as installed, so an expression that also needed another would come out false. The context
// pointer is unused, and the test passes null.
BOOLEAN memory_installed(VOID *, const EFI_GUID *guid) {
  return FlashGuidEqual(guid, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID) ? TRUE : FALSE;
}
// The opposite case, which shows that the dependency really waits and is not simply true.
BOOLEAN nothing_installed(VOID *, const EFI_GUID *) { return FALSE; }

// Laid out for a flash address: at each of the eight 8-byte steps of a 32-byte base the pad
// section differs, and the TE image, where it then lies, runs in place unwritten.
TEST(ModuleFileWriter, IsLaidOutToRunInPlaceWhereverItIsPut) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  std::set<uint32_t> pads;
  // The eight addresses pass through the 32-byte period twice: modulo 32 they give 0, 8, 16 and
  // 24, then the same again. That is why the set ends with four pad sizes.
  for (uint64_t address = 0xFFF81000; address < 0xFFF81040; address += 8) {
    flash::placed_module placed = flash::module_ffs_placed_at(te, address);
    pads.insert(placed.pad_section_size);
    EXPECT_EQ(placed.te_offset, flash::module_ffs_te_offset(placed.pad_section_size));
    EXPECT_EQ(placed.te_address, address + placed.te_offset);
    PE_COFF_IMAGE image;
    // The view runs from the TE header to the end of the file, so it also takes in the sections
    // behind the image, and the reader has to accept those extra bytes.
    ASSERT_EQ(ReadTeImage(SubView(view_of(placed.file), placed.te_offset,
                                  static_cast<uint32_t>(placed.file.size()) - placed.te_offset),
                          &image)
                  .Problem,
              FlashOk);
    EXPECT_TRUE(TeRunsInPlaceAt(&image, placed.te_address)) << std::hex << address;
    EXPECT_EQ(image.ImageBase % 32, 0u);
    // The image holds absolute addresses, so eight bytes further on each of them would be off by
    // eight.
    EXPECT_FALSE(TeRunsInPlaceAt(&image, placed.te_address + 8)) << "only there";
  }
  EXPECT_EQ(pads.size(), 4u) << "4-byte steps of pad cover a 32-byte base at 8-byte file steps";
  EXPECT_THROW(flash::module_ffs_placed_at(te, 0xFFF81004), flash::write_error) << "no file lies there";
  // Only eight bytes are left below 4 GiB here, fewer than the file's own 24-byte header.
  EXPECT_THROW(flash::module_ffs_placed_at(te, 0xFFFFFFF8), flash::write_error) << "its TE past 4 GiB";

  // The TE image alone has no pad: an address is taken only where it gives a 32-byte base,
  // and a refusal names the next one that does.
  try {
    // This address has to be refused. Without the explicit failure after the call, a placement
    // that went through would skip the catch block and the test would pass.
    flash::te_placed_at(te, 0xFFF81000);
    ADD_FAILURE() << "placed";
  } catch (const flash::write_error &error) {
    std::string text = error.what();
    size_t at = text.find("the next address that does is 0x");
    ASSERT_NE(at, std::string::npos) << text;
    // The text searched for is 32 characters long and ends in 0x, so 30 characters on stands the
    // 0x itself, followed by up to ten digits. In base 16 stoull takes that prefix and stops at
    // the first character that is no hex digit. The message's wording is therefore part of what
    // this test relies on.
    uint64_t next = std::stoull(text.substr(at + 30, 12), nullptr, 16);
    bytes placed = flash::te_placed_at(te, next);
    PE_COFF_IMAGE image;
    ASSERT_EQ(ReadTeImage(view_of(placed), &image).Problem, FlashOk);
    EXPECT_TRUE(TeRunsInPlaceAt(&image, next));
  }
}

TEST(ModuleFileWriter, RoundTripsThroughTheReaders) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  // Zero stands for no pad section at all, and the file then has four sections instead of five.
  for (uint32_t pad : {0u, 4u, 12u, 28u}) {
    flash::volume_writer writer(EFI_FIRMWARE_FILE_SYSTEM2_GUID, 0x1000, 0x1000);
    // The returned offset is that of the file in the volume. The image is this one volume, so
    // Origin can be compared with it, and Origin - at is an offset within the file.
    uint32_t at = writer.add(flash::module_ffs(te, pad));
    bytes image = writer.finish();
    FIRMWARE_VOLUME volume;
    ASSERT_EQ(ReadFirmwareVolume(view_of(image), 0, &volume).Problem, FlashOk);
    FFS_FILE file;
    ASSERT_EQ(FindFfsFile(&volume, &gCapsuleHandoffPeiFileGuid, &file).Problem, FlashOk);
    EXPECT_EQ(file.Type, EFI_FV_FILETYPE_PEIM);
    EXPECT_EQ(file.Bytes.Origin, at);
    std::vector<FFS_SECTION> sections = sections_of(file.Data);
    std::vector<uint8_t> types;
    for (const FFS_SECTION &section : sections) types.push_back(section.Type);
    std::vector<uint8_t> expected = {EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_USER_INTERFACE,
                                     EFI_SECTION_VERSION};
    // The pad goes between the dependency and the TE section, so it moves the TE image without
    // moving the dependency. The index of te_section below follows the same rule.
    if (pad != 0) expected.insert(expected.begin() + 1, EFI_SECTION_RAW);
    ASSERT_EQ(types, expected) << "pad " << pad;

    BOOLEAN satisfied = FALSE;
    // Each evaluation has to change the flag: it starts FALSE and is TRUE before the second call,
    // so a result left unwritten would fail one of the two checks.
    ASSERT_EQ(EvaluatePeiDependency(sections[0].Data, memory_installed, nullptr, &satisfied).Problem, FlashOk);
    EXPECT_TRUE(satisfied) << "dispatched once permanent memory is installed";
    ASSERT_EQ(EvaluatePeiDependency(sections[0].Data, nothing_installed, nullptr, &satisfied).Problem, FlashOk);
    EXPECT_FALSE(satisfied) << "and not before";
    const FFS_SECTION &te_section = sections[pad != 0 ? 2 : 1];
    EXPECT_EQ(bytes(te_section.Data.Bytes, te_section.Data.Bytes + te_section.Data.Size), te);
    EXPECT_EQ(te_section.Data.Origin - at, flash::module_ffs_te_offset(pad));
    const FFS_SECTION &ui = sections[sections.size() - 2];
    EXPECT_EQ(flash::utf16_text(ui.Data), "CapsuleHandoffPei");
    // The name has 17 characters, so with the zero it takes 18 * 2 = 36 bytes.
    EXPECT_EQ(ui.Data.Size, 36u) << "its terminating zero included";
    const FFS_SECTION &version = sections.back();
    // A version section starts with a 16-bit build number and its text follows. The view for the
    // text is therefore built by hand, two bytes further on and two bytes shorter.
    EXPECT_EQ(get16(bytes(version.Data.Bytes, version.Data.Bytes + 2), 0), flash::capsule_handoff_build_number);
    EXPECT_EQ(flash::utf16_text({version.Data.Bytes + 2, version.Data.Size - 2, 0}), "1.0");
  }
  // A section's header alone takes four bytes, so no pad section can be two bytes long.
  EXPECT_THROW(flash::module_ffs(te, 2), flash::write_error);
}

// The volumes stand in the order of their offsets: the variable store, the module's volume, the
// top volume. The tests index them by that order.
struct FlashLayout {
  FIRMWARE_VOLUME volumes[3];
  PE_COFF_IMAGE te;
};

// A failed ASSERT returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
// otherwise they would go on with a half-filled layout. The results refer to bytes of flash.image,
// which has to outlive them.
void read_layout(const flash::flash_image &flash, FlashLayout *layout) {
  FLASH_VIEW image = view_of(flash.image);
  uint32_t cursor = 0;
  for (FIRMWARE_VOLUME &volume : layout->volumes) {
    ASSERT_EQ(NextFirmwareVolume(image, &cursor, &volume).Problem, FlashOk);
  }
  FIRMWARE_VOLUME extra;
  // A fourth read has to report the end, so a stray volume behind the third fails here.
  ASSERT_EQ(NextFirmwareVolume(image, &cursor, &extra).Problem, FlashEnd);
  ASSERT_EQ(ReadTeImage(SubView(image, flash.te_offset, static_cast<uint32_t>(flash.image.size()) - flash.te_offset),
                        &layout->te)
                .Problem,
            FlashOk);
}

TEST(FlashImageWriter, LaysOutTheVolumesForTheTopOf4GiB) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  flash::flash_image flash = flash::build_flash_image(te, {});
  FlashLayout layout;
  ASSERT_NO_FATAL_FAILURE(read_layout(flash, &layout));
  EXPECT_EQ(flash.base + flash.image.size(), SIZE_4GB) << "the image ends at 4 GiB";
  const FIRMWARE_VOLUME &nv = layout.volumes[0];
  const FIRMWARE_VOLUME &peim = layout.volumes[1];
  const FIRMWARE_VOLUME &top = layout.volumes[2];
  EXPECT_TRUE(FlashGuidEqual(nv.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID));
  EXPECT_TRUE(FlashGuidEqual(peim.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_TRUE(FlashGuidEqual(top.FileSystemGuid, &EFI_FIRMWARE_FILE_SYSTEM2_GUID));
  EXPECT_EQ(top.Bytes.Size, 0x10000u);
  EXPECT_EQ(top.Bytes.Origin + top.Bytes.Size, flash.image.size());
  EXPECT_EQ(peim.Bytes.Origin + peim.Bytes.Size, top.Bytes.Origin) << "the module's volume below the last 64 KiB";

  VARIABLE_STORE store;
  ASSERT_EQ(ReadVolumeVariableStore(&nv, &store).Problem, FlashOk);
  STORED_VARIABLE variable;
  ASSERT_EQ(FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable).Problem, FlashOk);
  EXPECT_EQ(bytes(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size),
            (bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));

  FFS_FILE module;
  ASSERT_EQ(FindFfsFile(&peim, &gCapsuleHandoffPeiFileGuid, &module).Problem, FlashOk);
  EXPECT_EQ(module.Bytes.Origin, flash.module_file_offset);
  EXPECT_EQ(bytes(module.Bytes.Bytes, module.Bytes.Bytes + module.Bytes.Size), flash.module_file);
  uint64_t header_address = flash.base + flash.te_offset;
  // RVA r lies at the header's address + 40 - StrippedSize + r, and r = 0 gives the base. It is
  // where the stripped headers would have begun, so the 32-byte alignment is asked of this address
  // and not of the TE header's.
  EXPECT_EQ(layout.te.ImageBase, header_address + 40 - TinyPe32::section_table);
  EXPECT_EQ(layout.te.ImageBase % 32, 0u) << "the section alignment holds at the image's base";
  EXPECT_TRUE(TeRunsInPlaceAt(&layout.te, header_address));

  FFS_FILE vtf;
  ASSERT_EQ(FindFfsFile(&top, &EFI_FFS_VOLUME_TOP_FILE_GUID, &vtf).Problem, FlashOk);
  EXPECT_EQ(vtf.Bytes.Origin + vtf.Bytes.Size, flash.image.size()) << "the top file ends the image";
  // An x86 processor fetches its first instruction 16 bytes below 4 GiB, so the image must have
  // code at exactly this offset.
  size_t reset_vector = flash.image.size() - 16;
  EXPECT_EQ(flash.base + reset_vector, 0xFFFFFFF0u);
  // The displacement 0xFE is -2, counted from the end of the 2-byte jump, and leads back to its
  // own start.
  EXPECT_EQ(flash.image[reset_vector], 0xEB) << "jmp $";
  EXPECT_EQ(flash.image[reset_vector + 1], 0xFE);
}

// What a run on the emulated PC builds: the store as the scenario has it (an odd-length value,
// or none at all), and a boot block as the top file's body, its last byte at 4 GiB.
TEST(FlashImageWriter, TakesTheStoresVariablesAndTheTopFilesBody) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  // The last byte differs from the filling so that a body placed a byte too low or too high is
  // noticed; equal bytes throughout could hide the shift.
  bytes boot_block(0x2004, 0x90);
  boot_block.back() = 0xC3;
  for (bool with_variable : {true, false}) {
    flash::flash_image_options options;
    // This makes the list present but empty, which asks for a store without variables. Left unset,
    // the store gets CapsuleUpdateData by default, as the layout test above finds it.
    options.variables.emplace();
    if (with_variable) options.variables->push_back({u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 0x7, {1, 2, 3}});
    options.top_file_payload = boot_block;
    flash::flash_image flash = flash::build_flash_image(te, options);
    FlashLayout layout;
    ASSERT_NO_FATAL_FAILURE(read_layout(flash, &layout));
    VARIABLE_STORE store;
    ASSERT_EQ(ReadVolumeVariableStore(&layout.volumes[0], &store).Problem, FlashOk);
    STORED_VARIABLE variable;
    FLASH_RESULT found = FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable);
    ASSERT_EQ(found.Problem, with_variable ? FlashOk : FlashNotFound);
    if (with_variable) {
      EXPECT_EQ(bytes(variable.Data.Bytes, variable.Data.Bytes + variable.Data.Size), (bytes{1, 2, 3}));
    }
    FFS_FILE vtf;
    ASSERT_EQ(FindFfsFile(&layout.volumes[2], &EFI_FFS_VOLUME_TOP_FILE_GUID, &vtf).Problem, FlashOk);
    // The body is compared back from the image's end. With the 24-byte header it comes to 0x201C
    // bytes, no multiple of 8, so its end and not its start is the fixed point.
    EXPECT_TRUE(std::equal(boot_block.begin(), boot_block.end(), flash.image.end() - boot_block.size()));
    EXPECT_EQ(vtf.Bytes.Origin + vtf.Bytes.Size, flash.image.size());
  }
}

TEST(FlashImageWriter, RebasesTheModuleForAnyBase) {
  bytes te = flash::pe32_to_te(TinyPe32::build());
  // One base near the top of the 4 GiB, one low and one between, each a multiple of 0x1000. The
  // module's absolute addresses differ for each.
  for (uint64_t base : {0xFF000000ull, 0x00800000ull, 0x7FFD3000ull}) {
    flash::flash_image_options options;
    options.base = base;
    // The value needs more than 32 bits: if only the low half were stored, 0x23456789 would be
    // read back.
    options.capsule_update_data = 0x123456789ull;
    flash::flash_image flash = flash::build_flash_image(te, options);
    EXPECT_EQ(flash.base, base);
    FlashLayout layout;
    ASSERT_NO_FATAL_FAILURE(read_layout(flash, &layout));
    EXPECT_EQ(layout.te.ImageBase % 32, 0u) << std::hex << base;
    EXPECT_TRUE(TeRunsInPlaceAt(&layout.te, base + flash.te_offset)) << std::hex << base;
    VARIABLE_STORE store;
    STORED_VARIABLE variable;
    ASSERT_EQ(ReadVolumeVariableStore(&layout.volumes[0], &store).Problem, FlashOk);
    ASSERT_EQ(FindVariable(&store, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &variable).Problem, FlashOk);
    EXPECT_EQ(get64(bytes(variable.Data.Bytes, variable.Data.Bytes + 8), 0), 0x123456789ull);
  }
  flash::flash_image_options past;
  // From here 0x10000 bytes remain below 4 GiB, and the top volume alone takes all of them.
  past.base = 0xFFFF0000ull;
  EXPECT_THROW(flash::build_flash_image(te, past), flash::write_error) << "runs past 4 GiB";
  flash::flash_image_options unaligned;
  // This base lies 0x800 past a multiple of 0x1000, and the writer has to refuse it.
  unaligned.base = 0xFF000800ull;
  EXPECT_THROW(flash::build_flash_image(te, unaligned), flash::write_error);
}

}  // namespace
