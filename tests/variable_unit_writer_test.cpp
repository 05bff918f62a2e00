// The unit's writer over a byte array that programs and erases as flash does: a cut after
// every program and erase of an append, an update, a deletion, a write that reclaims and a
// reclaim from either region, each state read as the readers read it (the old value or the
// new, the other variables as they were) and followed by writes that all succeed; whatever a
// cut or an earlier writer leaves reclaimed rather than refused; and a long seeded series of
// updates with cuts at random operations, every value read back after each.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "flash/firmware_volume_reader.h"
#include "flash/firmware_volume_writer.h"
#include "flash/variable_store_image.h"
#include "flash/variable_unit_writer.h"
#include "records/capsule_update_variable.h"
#include "records/firmware_volume.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 0x200;
constexpr EFI_GUID kVendor = CAPSULE_UPDATE_VARIABLE_VENDOR;
constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::u16string kUpdate = CAPSULE_UPDATE_VARIABLE_NAME;

// A unit of two regions; power lasts for a number of operations (programs and erases).
struct UnitChip {
  bytes unit;
  size_t power_lasts = SIZE_MAX;
  size_t operations = 0;
  bool raised_a_bit = false;

  bool powered() { return operations++ < power_lasts; }
  static UINT8 program(VOID *context, UINT32 offset, UINT8 value) {
    UnitChip &chip = *static_cast<UnitChip *>(context);
    if (offset >= chip.unit.size() || !chip.powered()) return 0;
    if ((value & ~chip.unit[offset]) != 0) chip.raised_a_bit = true;
    chip.unit[offset] &= value;
    return FLASH_STATUS_READY;
  }
  static UINT8 erase(VOID *context, UINT32 offset) {
    UnitChip &chip = *static_cast<UnitChip *>(context);
    if (offset % kBlock != 0 || offset >= chip.unit.size() || !chip.powered()) return 0;
    std::fill(chip.unit.begin() + offset, chip.unit.begin() + offset + kBlock, 0xFF);
    return FLASH_STATUS_READY;
  }
  VARIABLE_UNIT view() const { return {{unit.data(), static_cast<UINT32>(unit.size()), 0}, kBlock}; }

  VARIABLE_WRITE_RESULT write(const std::u16string &name, const EFI_GUID &vendor, const bytes &value) {
    VARIABLE_UNIT view_of = view();
    VARIABLE_UNIT_PORT port = {this, program, erase};
    return WriteUnitVariable(&view_of, &port, name.c_str(), &vendor, 7, value.data(), static_cast<UINT32>(value.size()));
  }
  VARIABLE_WRITE_RESULT remove(const std::u16string &name, const EFI_GUID &vendor) {
    VARIABLE_UNIT view_of = view();
    VARIABLE_UNIT_PORT port = {this, program, erase};
    return DeleteUnitVariable(&view_of, &port, name.c_str(), &vendor);
  }
  VARIABLE_WRITE_RESULT reclaim() {
    VARIABLE_UNIT view_of = view();
    VARIABLE_UNIT_PORT port = {this, program, erase};
    return ReclaimUnit(&view_of, &port);
  }
};

// Region 0 holds an NV-data volume with the store; region 1 is erased.
bytes unit_of(uint32_t region, const std::vector<flash::variable_entry> &variables) {
  flash::volume_writer volume(EFI_SYSTEM_NV_DATA_FV_GUID, region, kBlock);
  volume.set_body(flash::variable_store(region - volume.header_length(), variables));
  bytes unit = volume.finish();
  unit.resize(2 * region, 0xFF);
  return unit;
}

using Values = std::map<std::pair<std::u16string, bool>, bytes>;  // name and vendor (other?) -> value

// As the emulated PC's Foundation reads the unit: the volumes in order, the first NV-data
// volume whose store reads, and the variable found in it.
std::optional<bytes> foundation_reads(const bytes &unit, const std::u16string &name, const EFI_GUID &vendor) {
  FLASH_VIEW view = {unit.data(), static_cast<UINT32>(unit.size()), 0};
  UINT32 cursor = 0;
  FIRMWARE_VOLUME volume;
  for (;;) {
    FLASH_RESULT result = NextFirmwareVolume(view, &cursor, &volume);
    if (result.Problem == FlashEnd) return std::nullopt;
    VARIABLE_STORE store;
    if (result.Problem != FlashOk || !FlashGuidEqual(volume.FileSystemGuid, &EFI_SYSTEM_NV_DATA_FV_GUID) ||
        ReadVolumeVariableStore(&volume, &store).Problem != FlashOk) {
      continue;
    }
    STORED_VARIABLE found;
    if (FindVariable(&store, name.c_str(), &vendor, &found).Problem != FlashOk) return std::nullopt;
    return bytes(found.Data.Bytes, found.Data.Bytes + found.Data.Size);
  }
}

// What the unit's own reader finds; it must agree with the Foundation's walk.
std::optional<bytes> reads(const bytes &unit, const std::u16string &name, const EFI_GUID &vendor) {
  VARIABLE_UNIT view = {{unit.data(), static_cast<UINT32>(unit.size()), 0}, kBlock};
  VARIABLE_STORE store;
  UINT32 region;
  std::optional<bytes> value;
  STORED_VARIABLE found;
  if (ReadUnitStore(&view, &store, &region).Problem == FlashOk &&
      FindVariable(&store, name.c_str(), &vendor, &found).Problem == FlashOk) {
    value = bytes(found.Data.Bytes, found.Data.Bytes + found.Data.Size);
  }
  EXPECT_EQ(value, foundation_reads(unit, name, vendor)) << "the Foundation's walk and the unit's reader disagree";
  return value;
}

const EFI_GUID &vendor_of(bool other) { return other ? kOtherVendor : kVendor; }

void expect_values(const bytes &unit, const Values &values) {
  for (const auto &[key, value] : values) {
    EXPECT_EQ(reads(unit, key.first, vendor_of(key.second)), value) << std::string(key.first.begin(), key.first.end());
  }
}

bytes value_of(uint32_t number) {
  return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16), 0, 0,
          0, 0, 0};
}

// One write or deletion of the update variable, or a reclaim, from a unit.
struct Operation {
  const char *name;
  bytes unit;
  Values before;           // every variable the unit holds, as read
  std::optional<bytes> to;  // the update variable's value after it (nullopt: deleted)
  bool reclaim = false;     // a reclaim alone
  bool reclaims = false;    // the operation takes a reclaim
};

VARIABLE_WRITE_RESULT run(UnitChip &chip, const Operation &operation) {
  if (operation.reclaim) return chip.reclaim();
  if (!operation.to) return chip.remove(kUpdate, kVendor);
  return chip.write(kUpdate, kVendor, *operation.to);
}

// A unit whose store lives in region 1 after a reclaim, so that a reclaim goes back to region 0.
bytes moved_to_second_region(bytes unit) {
  UnitChip chip{unit};
  EXPECT_EQ(chip.reclaim().Status, VariableWritten);
  VARIABLE_UNIT view = chip.view();
  VARIABLE_STORE store;
  UINT32 region = 0;
  EXPECT_EQ(ReadUnitStore(&view, &store, &region).Problem, FlashOk);
  EXPECT_EQ(region, 1u);
  return chip.unit;
}

// Fills the store with replaced copies of the update variable until one more does not fit.
bytes nearly_full(bytes unit, uint32_t *last) {
  for (uint32_t number = 1;; ++number) {
    UnitChip chip{unit};
    VARIABLE_WRITE_RESULT result = chip.write(kUpdate, kVendor, value_of(number));
    EXPECT_EQ(result.Status, VariableWritten);
    if (result.Reclaimed) return unit;
    unit = chip.unit;
    *last = number;
  }
}

TEST(UnitWriter, ACutAfterEveryOperationLeavesOldOrNewAndLaterWritesSucceed) {
  const bytes other = {'k', 'e', 'p', 't'};
  const bytes old_value = value_of(1);
  bytes with_old = unit_of(0x800, {{u"Other", kOtherVendor, 7, other}, {kUpdate, kVendor, 7, old_value}});
  uint32_t last = 0;
  bytes full = nearly_full(with_old, &last);
  Values both = {{{u"Other", true}, other}, {{kUpdate, false}, old_value}};
  Values full_values = {{{u"Other", true}, other}, {{kUpdate, false}, value_of(last)}};
  const Operation operations[] = {
      {"append", unit_of(0x800, {{u"Other", kOtherVendor, 7, other}}), {{{u"Other", true}, other}}, value_of(7)},
      {"update", with_old, both, value_of(7)},
      {"delete", with_old, both, std::nullopt},
      {"update that reclaims", full, full_values, value_of(0x99), false, true},
      {"reclaim, region 0 to 1", full, full_values, value_of(last), true, true},
      {"reclaim, region 1 to 0", moved_to_second_region(full), full_values, value_of(last), true, true},
  };
  for (const Operation &operation : operations) {
    UnitChip whole{operation.unit};
    VARIABLE_WRITE_RESULT done = run(whole, operation);
    ASSERT_EQ(done.Status, VariableWritten) << operation.name;
    EXPECT_EQ(done.Reclaimed != FALSE, operation.reclaims) << operation.name;
    size_t total = whole.operations;
    std::optional<bytes> old_value_read = reads(operation.unit, kUpdate, kVendor);
    bool became_new = false;
    for (size_t cut = 0; cut <= total; ++cut) {
      SCOPED_TRACE(std::string(operation.name) + ", cut after operation " + std::to_string(cut) + " of " +
                   std::to_string(total));
      UnitChip chip{operation.unit};
      chip.power_lasts = cut;
      VARIABLE_WRITE_RESULT result = run(chip, operation);
      EXPECT_EQ(result.Status == VariableWritten, cut == total);
      EXPECT_FALSE(chip.raised_a_bit);
      std::optional<bytes> now = reads(chip.unit, kUpdate, kVendor);
      if (became_new) {
        EXPECT_EQ(now, operation.to) << "once the new value reads, every later cut reads it";
      } else if (now == operation.to) {
        became_new = true;
      } else {
        EXPECT_EQ(now, old_value_read) << "neither the old value nor the new";
      }
      Values values = operation.before;
      values.erase({kUpdate, false});
      expect_values(chip.unit, values);
      // The next writes complete on the state the cut left, whatever it is.
      chip.power_lasts = SIZE_MAX;
      ASSERT_EQ(chip.write(kUpdate, kVendor, value_of(0x55)).Status, VariableWritten);
      ASSERT_EQ(chip.write(u"Later", kOtherVendor, {1, 2}).Status, VariableWritten);
      values[{kUpdate, false}] = value_of(0x55);
      values[{u"Later", true}] = {1, 2};
      expect_values(chip.unit, values);
    }
    EXPECT_TRUE(became_new) << operation.name;
  }
}

// Stores a cut or an earlier writer leaves: each written over rather than refused.
TEST(UnitWriter, WhatACutOrAnEarlierWriterLeavesIsReclaimedNotRefused) {
  const bytes old_value = value_of(1), older = value_of(2);
  // The first bytes of a second copy's header, up to the first byte of its NameSize.
  auto torn_in_name_size = [] {
    bytes unit = unit_of(0x800, {{kUpdate, kVendor, 7, value_of(1)}, {kUpdate, kVendor, 7, value_of(3)}});
    uint32_t at = 72 + 28 + 60 + 36 + 8 + offsetof(AUTHENTICATED_VARIABLE_HEADER, NameSize) + 1;
    std::fill(unit.begin() + at, unit.begin() + 0x800, 0xFF);
    unit[72 + 28 + 60 + 36 + 8 + offsetof(AUTHENTICATED_VARIABLE_HEADER, State)] = 0xFF;  // State comes after the header
    return unit;
  };
  auto with_tail = [](const bytes &tail) {
    bytes unit = unit_of(0x800, {{kUpdate, kVendor, 7, value_of(1)}});
    uint32_t at = 72 + 28 + 60 + 36 + 8;  // after the one copy
    std::copy(tail.begin(), tail.end(), unit.begin() + at);
    return unit;
  };
  struct Case {
    const char *name;
    bytes unit;
    std::optional<bytes> before;
    bool reclaims;
  } cases[] = {
      {"a header torn after its StartId", with_tail({0xAA, 0x55}), old_value, true},
      {"a header torn inside NameSize", torn_in_name_size(), old_value, true},
      {"a header-valid-only copy",
       unit_of(0x800, {{kUpdate, kVendor, 7, old_value}, {kUpdate, kVendor, 7, value_of(3), VAR_HEADER_VALID_ONLY}}),
       old_value, false},
      {"two added copies",
       unit_of(0x800, {{kUpdate, kVendor, 7, old_value}, {kUpdate, kVendor, 7, older}}), old_value, true},
      {"two copies in deleted transition",
       unit_of(0x800, {{kUpdate, kVendor, 7, old_value, VAR_ADDED_IN_DELETED_TRANSITION},
                       {kUpdate, kVendor, 7, older, VAR_ADDED_IN_DELETED_TRANSITION}}),
       old_value, true},
      {"bytes past the end that are not erased", with_tail({0xAA, 0x00}), old_value, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reads(c.unit, kUpdate, kVendor), c.before);
    UnitChip chip{c.unit};
    VARIABLE_WRITE_RESULT result = chip.write(kUpdate, kVendor, value_of(9));
    ASSERT_EQ(result.Status, VariableWritten) << VariableWriteStatusText(result.Status);
    EXPECT_EQ(result.Reclaimed != FALSE, c.reclaims);
    EXPECT_EQ(reads(chip.unit, kUpdate, kVendor), value_of(9));
    // And a deletion then leaves nothing that reads.
    ASSERT_EQ(chip.remove(kUpdate, kVendor).Status, VariableWritten);
    EXPECT_EQ(reads(chip.unit, kUpdate, kVendor), std::nullopt);
  }
}

TEST(UnitWriter, RefusesOnlyAUnitWithoutAStoreOrAStoreTooSmallAndChangesNothing) {
  bytes no_store(0x1000, 0xFF);
  bytes bad_store = unit_of(0x800, {});
  bad_store[72 + offsetof(VARIABLE_STORE_HEADER, State)] = 0x00;
  bytes small = unit_of(kBlock, {});
  struct Case {
    const char *name;
    bytes unit;
    bytes value;
    VARIABLE_WRITE_STATUS status;
  } cases[] = {
      {"no volume", no_store, value_of(1), VariableWriteNoStore},
      {"a store that does not read", bad_store, value_of(1), VariableWriteNoStore},
      {"more than the store holds", small, bytes(kBlock, 1), VariableWriteNoRoom},
  };
  for (const Case &c : cases) {
    UnitChip chip{c.unit};
    VARIABLE_WRITE_RESULT result = chip.write(kUpdate, kVendor, c.value);
    EXPECT_EQ(result.Status, c.status) << c.name << ": " << VariableWriteStatusText(result.Status);
    EXPECT_EQ(chip.operations, 0u) << c.name;
    EXPECT_EQ(chip.unit, c.unit) << c.name;
  }
}

TEST(UnitWriter, NamesOfOneLengthThatDifferAreDifferentVariables) {
  UnitChip chip{unit_of(0x800, {})};
  for (const char16_t *name : {u"VarA", u"VarB", u"VbrA"}) {
    ASSERT_EQ(chip.write(name, kVendor, {static_cast<uint8_t>(name[1]), static_cast<uint8_t>(name[3])}).Status,
              VariableWritten);
  }
  ASSERT_EQ(chip.write(u"VarA", kVendor, {0}).Status, VariableWritten);
  ASSERT_EQ(chip.reclaim().Status, VariableWritten);
  EXPECT_EQ(reads(chip.unit, u"VarA", kVendor), bytes{0});
  EXPECT_EQ(reads(chip.unit, u"VarB", kVendor), (bytes{'a', 'B'}));
  EXPECT_EQ(reads(chip.unit, u"VbrA", kVendor), (bytes{'b', 'A'}));
  EXPECT_EQ(reads(chip.unit, u"VarA", kOtherVendor), std::nullopt);
}

// A machine's life on a small store: 100,000 updates of the update variable among a few
// others, a cut at a random operation of about one write in eight, every value read back
// after each, and the store reclaimed again and again.
TEST(UnitWriter, AHundredThousandSeededUpdatesWithCutsKeepEveryValue) {
  std::mt19937 random(28);
  UnitChip chip{unit_of(0x600, {})};
  Values values;
  const std::u16string others[] = {u"Boot0000", u"Lang", u"Timeout"};
  size_t reclaims = 0, cuts = 0;
  for (uint32_t update = 0; update < 100000; ++update) {
    bool other = random() % 4 == 0;
    std::u16string name = other ? others[random() % 3] : kUpdate;
    bytes value = value_of(update);
    if (other) value.resize(1 + random() % 24, static_cast<uint8_t>(update));
    std::pair<std::u16string, bool> key = {name, other};
    std::optional<bytes> before;
    if (values.count(key)) before = values[key];
    bool cut = random() % 8 == 0;
    chip.operations = 0;
    chip.power_lasts = cut ? random() % 200 : SIZE_MAX;
    VARIABLE_WRITE_RESULT result = chip.write(name, vendor_of(other), value);
    reclaims += result.Reclaimed ? 1 : 0;
    std::optional<bytes> now = reads(chip.unit, name, vendor_of(other));
    if (result.Status == VariableWritten) {
      ASSERT_EQ(now, value) << "update " << update;
    } else {
      ASSERT_TRUE(cut) << "update " << update << ": " << VariableWriteStatusText(result.Status);
      ASSERT_TRUE(now == before || now == value) << "update " << update;
      cuts++;
    }
    if (now) values[key] = *now;
    Values rest = values;
    rest.erase(key);
    for (const auto &[k, v] : rest) ASSERT_EQ(reads(chip.unit, k.first, vendor_of(k.second)), v) << "update " << update;
  }
  expect_values(chip.unit, values);
  EXPECT_GT(reclaims, 1000u);
  EXPECT_GT(cuts, 5000u);
}

}  // namespace
