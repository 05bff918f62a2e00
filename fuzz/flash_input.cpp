// Each reader is driven over the whole input and over every part another reader found in
// it, as a dispatcher or an inspector would; the properties are those every caller relies
// on: no read outside the input (the guard pages), no walk that stands still, no view
// outside what was given, no problem without a name.
#include "fuzz/flash_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/dependency_reader.h"
#include "flash/ffs_file_reader.h"
#include "flash/ffs_section_reader.h"
#include "flash/firmware_volume_reader.h"
#include "flash/pe_coff_reader.h"
#include "flash/variable_store_reader.h"
#include "records/capsule_handoff_file.h"
#include "records/capsule_update_variable.h"

namespace capsule_fuzz {
namespace {

// Drives the flash readers over one guarded copy of the input and aborts at the first property
// that does not hold. check_flash_input makes the copy and passes its view down as an Input. The
// volume walk hands files to read_files, their data to read_sections, and section bodies to
// read_dependency or read_image; variable stores go to read_store. The same functions then get the
// raw input directly, so a reader is reached even when no volume header leads to it. Views point
// into the copy, so it must outlive them.
[[noreturn]] void property_failed(const char *what, uint32_t offset) {
  std::fprintf(stderr, "capsule_fuzz: flash input: %s (at offset 0x%X)\n", what, offset);
  std::abort();
}

// The input, placed so that its last byte is the last of a page and the pages on either
// side are inaccessible.
class GuardedCopy {
 public:
  // The whole range is mapped inaccessible and only the middle pages are opened, which leaves one
  // guard page on each side. An empty input opens none: bytes_ then points at the second guard
  // page, so reading even one byte faults.
  GuardedCopy(const uint8_t *data, size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (size + page - 1) / page;
    length_ = (pages + 2) * page;
    void *mapping = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) property_failed("no memory for the guarded copy", 0);
    base_ = static_cast<uint8_t *>(mapping);
    if (pages != 0 && mprotect(base_ + page, pages * page, PROT_READ | PROT_WRITE) != 0) {
      property_failed("cannot open the guarded copy", 0);
    }
    // Aligns the end of the input, not its start, with the guard page. With 4096-byte pages and
    // 5000 bytes, pages is 2 and bytes_ is base_ + 7288, so the input ends at base_ + 12288, where
    // the last page begins; the 3192 bytes of slack lie before it.
    bytes_ = base_ + page + pages * page - size;
    if (size != 0) std::memcpy(bytes_, data, size);
    // Read-only, as flash is: a reader that writes faults too.
    if (pages != 0) mprotect(base_ + page, pages * page, PROT_READ);
    // The cast loses nothing because check_flash_input turns away inputs above 0x1000000 bytes
    // before making a copy.
    size_ = static_cast<uint32_t>(size);
  }
  ~GuardedCopy() { munmap(base_, length_); }
  // The destructor unmaps the range, so a second owner of the same mapping would unmap it twice.
  GuardedCopy(const GuardedCopy &) = delete;
  GuardedCopy &operator=(const GuardedCopy &) = delete;

  FLASH_VIEW view() const { return {bytes_, size_, 0}; }

 private:
  uint8_t *base_ = nullptr;
  size_t length_ = 0;
  uint8_t *bytes_ = nullptr;
  uint32_t size_ = 0;
};

// The whole input, against which every view a reader returns is checked.
struct Input {
  FLASH_VIEW whole;
};

// The pointer is placed between begin and end first, so end - view.Bytes cannot be negative.
// Comparing Size with that remainder avoids a sum that could overflow. An empty view exactly at
// the end passes.
void check_inside(const Input &input, FLASH_VIEW view, const char *what) {
  const uint8_t *begin = input.whole.Bytes;
  const uint8_t *end = begin + input.whole.Size;
  if (view.Bytes < begin || view.Bytes > end || view.Size > static_cast<size_t>(end - view.Bytes)) {
    property_failed(what, view.Origin);
  }
  // Origin counts from the start of the whole input, however deeply the view is nested; the walks
  // below subtract origins and depend on this.
  if (view.Origin != static_cast<uint32_t>(view.Bytes - begin))
    property_failed("a view names the wrong offset", view.Origin);
}

// An offset equal to the input's size is accepted, since a problem may lie right at the end, where
// bytes are lacking.
void check_result(const Input &input, FLASH_RESULT result, const char *what) {
  if (result.Offset > input.whole.Size) property_failed(what, result.Offset);
  if (std::strcmp(FlashProblemText(result.Problem), "unknown problem") == 0) property_failed(what, result.Offset);
}

void check_advanced(uint32_t before, uint32_t after, const char *what) {
  if (after <= before) property_failed(what, before);
}

// The answer is the lowest bit of the GUID's first byte, so both answers occur and the same input
// always gives the same result on replay.
BOOLEAN every_other_ppi(VOID *, const EFI_GUID *guid) {
  return (reinterpret_cast<const uint8_t *>(guid)[0] & 1) != 0 ? TRUE : FALSE;
}

void read_dependency(const Input &input, FLASH_VIEW expression) {
  // 2 is neither TRUE nor FALSE, so it shows whether the evaluator wrote a verdict: it must on
  // success and must not on a problem.
  BOOLEAN satisfied = 2;
  FLASH_RESULT result = EvaluatePeiDependency(expression, every_other_ppi, nullptr, &satisfied);
  check_result(input, result, "a dependency expression's problem lies outside the input");
  if (result.Problem == FlashOk && satisfied != TRUE && satisfied != FALSE) {
    property_failed("a dependency expression read without a verdict", expression.Origin);
  }
  if (result.Problem != FlashOk && satisfied != 2) property_failed("a verdict on a damaged expression", result.Offset);
}

void read_image(const Input &input, FLASH_VIEW bytes, bool te) {
  PE_COFF_IMAGE image;
  FLASH_RESULT result = te ? ReadTeImage(bytes, &image) : ReadPe32Image(bytes, &image);
  check_result(input, result, "an image's problem lies outside the input");
  if (result.Problem != FlashOk) return;
  check_inside(input, image.Bytes, "an image outside the input");
  for (uint32_t index = 0; index < image.NumberOfSections; ++index) {
    IMAGE_SECTION section;
    ReadImageSection(&image, index, &section);
    // A section without raw data has no bytes in the image, so its RawOffset is not held to
    // anything.
    if (section.SizeOfRawData != 0) {
      check_inside(input, SubView(image.Bytes, section.RawOffset, section.SizeOfRawData),
                   "a section outside the input");
    }
  }
  BASE_RELOCATION_CURSOR cursor = {0, 0};
  BASE_RELOCATION relocation;
  // A base relocation entry takes two bytes, so an honest walk yields fewer relocations than the
  // image has bytes. Going past that count means the cursor is looping.
  uint64_t walked = 0;
  while ((result = NextBaseRelocation(&image, &cursor, &relocation)).Problem == FlashOk) {
    if (!ViewHolds(image.Bytes, relocation.Offset, 4))
      property_failed("a relocation outside the image", relocation.Offset);
    if (++walked > image.Bytes.Size) property_failed("the relocation walk does not end", cursor.Block);
  }
  // Once the image has been accepted, its relocations must read through to FlashEnd; any other
  // problem here means the first reading missed damage.
  if (result.Problem != FlashEnd) property_failed("an image read whole, then not", result.Offset);
  // The answer is dropped; the call is made for the reads it does under guard. The address wraps
  // at 32 bits: an Origin of 0x12000 gives 0x2000.
  if (te) TeRunsInPlaceAt(&image, 0xFFFF0000u + bytes.Origin);
}

void read_sections(const Input &input, FLASH_VIEW sections) {
  uint32_t cursor = 0;
  FFS_SECTION section;
  FLASH_RESULT result;
  while ((result = NextFfsSection(sections, &cursor, &section)).Problem == FlashOk) {
    check_inside(input, section.Bytes, "a section outside the input");
    // The cursor is relative to the list while Origin is relative to the input, hence the
    // subtraction. In a list at 0x100, a section at 0x120 started at 0x20, so the cursor must now
    // be above 0x20.
    check_advanced(section.Bytes.Origin - sections.Origin, cursor, "the section walk stood still");
    if (section.Type == EFI_SECTION_PEI_DEPEX) read_dependency(input, section.Data);
    if (section.Type == EFI_SECTION_TE) read_image(input, section.Data, true);
    if (section.Type == EFI_SECTION_PE32) read_image(input, section.Data, false);
  }
  check_result(input, result, "a section's problem lies outside the input");
  // The lookup makes its own pass over the same bytes, and only its reads matter here, so the
  // result is ignored.
  FindFfsSection(sections, EFI_SECTION_TE, &section);
}

void read_files(const Input &input, const FIRMWARE_VOLUME &volume) {
  uint32_t cursor = volume.FilesOffset;
  FFS_FILE file;
  FLASH_RESULT result;
  while ((result = NextFfsFile(&volume, &cursor, &file)).Problem == FlashOk) {
    check_inside(input, file.Bytes, "a file outside the input");
    check_inside(input, file.Data, "a file's data outside the input");
    check_advanced(file.Bytes.Origin - volume.Bytes.Origin, cursor, "the file walk stood still");
    // Raw and pad files are not made of sections, so their data is not walked as such.
    if (file.Type != EFI_FV_FILETYPE_RAW && file.Type != EFI_FV_FILETYPE_FFS_PAD) read_sections(input, file.Data);
  }
  check_result(input, result, "a file's problem lies outside the input");
  FindFfsFile(&volume, &gCapsuleHandoffPeiFileGuid, &file);
}

void read_store(const Input &input, const VARIABLE_STORE &store) {
  check_inside(input, store.Bytes, "a variable store outside the input");
  uint32_t cursor = FIRST_VARIABLE_OFFSET;
  STORED_VARIABLE variable;
  FLASH_RESULT result;
  while ((result = NextVariable(&store, &cursor, &variable)).Problem == FlashOk) {
    check_inside(input, variable.Name, "a variable's name outside the input");
    check_inside(input, variable.Data, "a variable's data outside the input");
    check_advanced(variable.Header.Origin - store.Bytes.Origin, cursor, "the variable walk stood still");
  }
  check_result(input, result, "a variable's problem lies outside the input");
  // Looks up by name and vendor after the plain walk, so the comparison code also meets damaged
  // names; finding nothing is no failure.
  FindVariable(&store, CAPSULE_UPDATE_VARIABLE_NAME, &CAPSULE_UPDATE_VARIABLE_VENDOR, &variable);
}

void read_volumes(const Input &input) {
  uint32_t cursor = 0;
  FIRMWARE_VOLUME volume;
  FLASH_RESULT result;
  for (;;) {
    uint32_t before = cursor;
    result = NextFirmwareVolume(input.whole, &cursor, &volume);
    check_result(input, result, "a volume's problem lies outside the input");
    // Only FlashEnd stops this walk. A damaged volume is passed over and the search goes on, so
    // progress is checked before the problem is looked at, and against the old cursor because
    // volume may not describe anything then.
    if (result.Problem == FlashEnd) return;
    check_advanced(before, cursor, "the volume search stood still");
    if (result.Problem != FlashOk) continue;
    check_inside(input, volume.Bytes, "a volume outside the input");
    if (volume.HoldsFfs) read_files(input, volume);
    VARIABLE_STORE store;
    if (FlashGuidEqual(volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID) &&
        ReadVolumeVariableStore(&volume, &store).Problem == FlashOk) {
      read_store(input, store);
    }
  }
}

// The input as the files of a volume whose header was already read, in either polarity.
void read_as_files(const Input &input, bool large_files) {
  FIRMWARE_VOLUME volume = {};
  volume.Bytes = input.whole;
  volume.FilesOffset = 0;
  // The top bit of the first byte picks the polarity, so the input decides it: 0x90 gives an
  // erased byte of 0x00, 0x10 gives 0xFF. An empty input gives 0xFF without a read.
  volume.ErasedByte = input.whole.Size != 0 && (input.whole.Bytes[0] & 0x80) != 0 ? 0x00 : 0xFF;
  volume.HoldsFfs = TRUE;
  volume.LargeFiles = large_files ? TRUE : FALSE;
  read_files(input, volume);
}

}  // namespace

void check_flash_input(const uint8_t *data, size_t size) {
  if (size > 0x1000000) return;  // larger inputs teach the readers nothing more
  GuardedCopy copy(data, size);
  // The view borrows from copy, which stays mapped until this function returns.
  Input input = {copy.view()};
  read_volumes(input);
  read_as_files(input, false);
  read_as_files(input, true);
  read_sections(input, input.whole);
  read_image(input, input.whole, true);
  read_image(input, input.whole, false);
  read_dependency(input, input.whole);
  VARIABLE_STORE store;
  FLASH_RESULT result = ReadVariableStore(input.whole, &store);
  check_result(input, result, "a variable store's problem lies outside the input");
  if (result.Problem == FlashOk) read_store(input, store);
}

}  // namespace capsule_fuzz
