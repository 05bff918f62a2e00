// The store writer over a byte array that programs as flash does: the value it leaves, a cut
// after every program of an append, an update and an update after a cut update (each cut read
// by the project's reader: the old value or the new one, never none where one was, never a
// torn one; an unrelated variable untouched), and its refusals, each leaving the store as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/variable_store_image.h"
#include "records/capsule_update_variable.h"
#include "records/variable_store.h"
#include "store_chip.h"

namespace {

using store_test::ByteChip;
using bytes = std::vector<uint8_t>;

constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const bytes kOld = {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
const bytes kNew = {0x00, 0x20, 0x30, 0x00, 0, 0, 0, 0};
const bytes kOther = {'k', 'e', 'p', 't'};

flash::variable_entry update_variable(const bytes &value, uint8_t state = VAR_ADDED) {
  return {CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, 7, value, state};
}

bytes empty_store() { return flash::variable_store(0x1000, {}); }
bytes store_with_old() {
  return flash::variable_store(0x1000, {{u"Other", kOtherVendor, 7, kOther}, update_variable(kOld)});
}

store_test::Read read_update(const bytes &store) {
  return store_test::read(store, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR);
}

// Programs a whole write takes from this store.
size_t programs_of(const bytes &store, const bytes &value) {
  ByteChip chip{store};
  VARIABLE_WRITE_RESULT result = store_test::write(chip, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, value);
  EXPECT_EQ(result.Status, VariableWritten) << VariableWriteStatusText(result.Status);
  return chip.programs;
}

TEST(StoreWriter, AppendAndUpdateLeaveOneLiveCopyInTheStandardLayout) {
  ByteChip chip{store_with_old()};
  VARIABLE_WRITE_RESULT result =
      store_test::write(chip, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kNew);
  ASSERT_EQ(result.Status, VariableWritten);
  EXPECT_FALSE(chip.raised_a_bit);
  // What the host writer lays out for the same three copies, the old one deleted.
  bytes expected = flash::variable_store(0x1000, {{u"Other", kOtherVendor, 7, kOther},
                                                  update_variable(kOld, 0x3C), update_variable(kNew)});
  EXPECT_EQ(chip.bytes, expected);
  EXPECT_EQ(result.Programs, chip.programs);

  ByteChip fresh{empty_store()};
  ASSERT_EQ(store_test::write(fresh, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kNew).Status,
            VariableWritten);
  EXPECT_EQ(fresh.bytes, flash::variable_store(0x1000, {update_variable(kNew)}));
}

struct CutCase {
  const char *name;
  bytes store;
  std::optional<bytes> before;  // what the reader finds before the write
};

TEST(StoreWriter, ACutAfterEveryProgramLeavesTheOldValueOrTheNew) {
  // An update cut after its new copy was added and before the old one was deleted: two
  // live-looking copies, which the next write must not let the first one win again.
  bytes cut_update = store_with_old();
  {
    ByteChip chip{cut_update};
    chip.power_lasts = programs_of(cut_update, kNew) - 1;
    store_test::write(chip, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kNew);
    cut_update = chip.bytes;
    ASSERT_EQ(read_update(cut_update).value, kNew);
  }
  const bytes newest = {0x00, 0x40, 0x50, 0x00, 0, 0, 0, 0};
  const CutCase cases[] = {
      {"append", empty_store(), std::nullopt},
      {"update", store_with_old(), kOld},
      {"update after a cut update", cut_update, kNew},
  };
  for (const CutCase &c : cases) {
    const bytes &value = c.before == kNew ? newest : kNew;
    size_t total = programs_of(c.store, value);
    bool became_new = false;
    for (size_t cut = 0; cut <= total; ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut after program " + std::to_string(cut) + " of " + std::to_string(total));
      ByteChip chip{c.store};
      chip.power_lasts = cut;
      VARIABLE_WRITE_RESULT result =
          store_test::write(chip, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, value);
      EXPECT_EQ(result.Status, cut == total ? VariableWritten : VariableWriteProgramFailed);
      EXPECT_FALSE(chip.raised_a_bit);
      store_test::Read now = read_update(chip.bytes);
      if (became_new) {
        EXPECT_EQ(now.value, value) << "once the new value reads, every later cut reads it";
      } else if (now.found && now.value == value) {
        became_new = true;
      } else if (c.before) {
        EXPECT_TRUE(now.found) << "an update never loses the variable";
        EXPECT_EQ(now.value, *c.before);
      } else {
        EXPECT_FALSE(now.found) << "an append yields no variable or the new value";
      }
      if (c.store != empty_store()) {
        EXPECT_EQ(store_test::read(chip.bytes, u"Other", kOtherVendor).value, kOther);
      }
    }
    EXPECT_TRUE(became_new) << c.name;
  }
}

TEST(StoreWriter, RefusalsAreNamedAndChangeNothing) {
  bytes full = flash::variable_store(28 + 60 + 36 + 4, {});
  bytes not_erased = empty_store();
  not_erased[28 + 4] = 0x00;  // where the new header's Attributes (7) go
  bytes torn = empty_store();
  torn[28] = 0xAA;  // StartId whole, the rest of the header erased: NameSize reads 0xFFFFFFFF
  torn[29] = 0x55;
  struct Case {
    const char *name;
    bytes store;
    bool read_only;
    VARIABLE_WRITE_STATUS status;
    uint32_t offset;
    size_t programs;
  } cases[] = {
      {"no room", full, false, VariableWriteNoRoom, 28, 0},
      {"a bit from 0 to 1", not_erased, false, VariableWriteNeedsErase, 28 + 4, 0},
      {"a read-only chip", empty_store(), true, VariableWriteReadOnly, 28, 1},
      {"a torn header at the end", torn, false, VariableWriteTornTail, 28, 0},
  };
  for (const Case &c : cases) {
    ByteChip chip{c.store};
    chip.read_only = c.read_only;
    VARIABLE_WRITE_RESULT result =
        store_test::write(chip, CAPSULE_UPDATE_VARIABLE_NAME, CAPSULE_UPDATE_VARIABLE_VENDOR, kNew);
    EXPECT_EQ(result.Status, c.status) << c.name << ": " << VariableWriteStatusText(result.Status);
    EXPECT_EQ(result.Offset, c.offset) << c.name;
    EXPECT_EQ(chip.programs, c.programs) << c.name;
    EXPECT_EQ(chip.bytes, c.store) << c.name << ": the store is left as it was";
    if (c.read_only) {
      EXPECT_EQ(result.ChipStatus, 0x90) << c.name;
    }
  }
}

}  // namespace
