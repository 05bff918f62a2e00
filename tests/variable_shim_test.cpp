// The variable shim on a platform that installs only the newer variable PPI: what its
// entry installs, and each service of the older PPI it installs against the Foundation's own
// older PPI over the same variables, status, sizes and bytes alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "flash/variable_store_image.h"
#include "pei/foundation_services.h"
#include "pei/read_only_variable_ppi.h"
#include "records/variable_store.h"
#include "variable_shim/variable_shim.h"

namespace capsule_test {
namespace {

using capsule_sim::Service;

constexpr EFI_GUID kOtherVendor = {0x1E2D3C4B, 0x5A69, 0x7887, {0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x0F}};

Scenario newer_only() { return prepared({.variable_ppi = false, .variable2_ppi = true}); }

const EFI_PEI_READ_ONLY_VARIABLE_PPI *older_ppi(Platform &platform) {
  const EFI_PEI_SERVICES **services = platform.services();
  VOID *ppi = nullptr;
  if (EFI_ERROR((*services)->LocatePpi(services, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, 0, nullptr, &ppi))) {
    return nullptr;
  }
  return static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI *>(ppi);
}

// The shim's entry run on the platform: the older PPI it installs, or nullptr.
const EFI_PEI_READ_ONLY_VARIABLE_PPI *run_shim(Platform &platform) {
  capsule_sim::RunResult result = platform.run_entry(VariableShimPeimEntry);
  EXPECT_EQ(result.status, EFI_SUCCESS);
  EXPECT_EQ(platform.call_sequence(), (std::vector<capsule_sim::Callee>{Service::LocatePpi, Service::InstallPpi}));
  return older_ppi(platform);
}

TEST(VariableShim, InstallsTheOlderPpiOverTheNewer) {
  Platform platform(newer_only());
  ASSERT_FALSE(platform.ppi_installed(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID));
  const EFI_PEI_READ_ONLY_VARIABLE_PPI *ppi = run_shim(platform);
  ASSERT_NE(ppi, nullptr);
  EXPECT_NE(ppi, &platform.foundation()->Interfaces->VariablePpi) << "the shim's own PPI, not the Foundation's";
  EXPECT_TRUE(platform.ppi_installed(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID));
}

TEST(VariableShim, WithoutTheNewerPpiInstallsNothing) {
  Platform platform(prepared({.variable_ppi = false}));
  EXPECT_EQ(platform.run_entry(VariableShimPeimEntry).status, EFI_NOT_FOUND);
  EXPECT_EQ(platform.call_sequence(), std::vector<capsule_sim::Callee>{Service::LocatePpi});
  EXPECT_FALSE(platform.ppi_installed(EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID));
}

// What a read gives: its status, the size written back, the attributes and the buffer whole.
struct Read {
  EFI_STATUS status;
  UINTN size;
  UINT32 attributes;
  std::vector<uint8_t> buffer;
  bool operator==(const Read &) const = default;
};

Read read_update_variable(Platform &platform, const EFI_PEI_READ_ONLY_VARIABLE_PPI &ppi, UINTN buffer_size) {
  Read read{0, buffer_size, 0xA5A5A5A5u, std::vector<uint8_t>(16, 0xEE)};
  read.status = ppi.GetVariable(platform.services(), u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, &read.attributes,
                                &read.size, read.buffer.data());
  return read;
}

TEST(VariableShim, GetVariablePassesEveryOutcomeThrough) {
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> value;
    UINTN buffer_size;
    std::optional<EFI_STATUS> failure;  // the newer PPI's read made to fail
    EFI_STATUS status;
    UINTN size;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 8, std::nullopt, EFI_NOT_FOUND, 8},
      {"too large for the buffer", std::vector<uint8_t>(12, 0xAA), 8, std::nullopt, EFI_BUFFER_TOO_SMALL, 12},
      {"present", std::vector<uint8_t>{1, 2, 3}, 8, std::nullopt, EFI_SUCCESS, 3},
      {"present, the buffer exactly its size", std::vector<uint8_t>(8, 0x5A), 8, std::nullopt, EFI_SUCCESS, 8},
      {"the read fails", std::vector<uint8_t>{1, 2, 3}, 8, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 8},
      {"the read warns", std::vector<uint8_t>{1, 2, 3}, 8, EFI_WARN_STALE_DATA, EFI_WARN_STALE_DATA, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = newer_only();
    scenario.variable = c.value;
    if (c.failure) scenario.fail[Service::GetVariable] = *c.failure;
    Read through_shim;
    {  // one platform at a time
      Platform shimmed(scenario);
      const EFI_PEI_READ_ONLY_VARIABLE_PPI *shim = run_shim(shimmed);
      ASSERT_NE(shim, nullptr);
      through_shim = read_update_variable(shimmed, *shim, c.buffer_size);
      // The shim's calls: the newer PPI found afresh, then its read.
      std::vector<capsule_sim::Callee> calls = shimmed.call_sequence();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(std::vector<capsule_sim::Callee>(calls.end() - 2, calls.end()),
                (std::vector<capsule_sim::Callee>{Service::LocatePpi, Service::GetVariable}));
    }
    EXPECT_EQ(through_shim.status, c.status);
    EXPECT_EQ(through_shim.size, c.size);

    scenario.variable_ppi = true;
    scenario.variable2_ppi = false;
    Platform plain(scenario);
    const EFI_PEI_READ_ONLY_VARIABLE_PPI *own = older_ppi(plain);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(through_shim, read_update_variable(plain, *own, c.buffer_size)) << "as the older PPI itself reads it";
  }
}

// Every name GetNextVariableName gives from the empty name on, until it says there is no more.
std::vector<std::pair<std::u16string, EFI_GUID>> every_name(Platform &platform, const EFI_PEI_READ_ONLY_VARIABLE_PPI &ppi,
                                                          EFI_STATUS &last) {
  std::vector<std::pair<std::u16string, EFI_GUID>> names;
  CHAR16 name[64] = {0};
  EFI_GUID vendor = {};
  for (int step = 0; step < 16; ++step) {
    UINTN size = sizeof name;
    last = ppi.GetNextVariableName(platform.services(), &size, name, &vendor);
    if (EFI_ERROR(last)) break;
    names.emplace_back(std::u16string(name), vendor);
    EXPECT_EQ(size, (names.back().first.size() + 1) * sizeof(CHAR16)) << "the name's size, its zero included";
  }
  return names;
}

TEST(VariableShim, GetNextVariableNameWalksAStoreOfThree) {
  constexpr uint32_t attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // Three live variables, and a stale copy of the second that a read passes over.
  std::vector<flash::variable_entry> entries = {
      {u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, attributes, {0, 0, 1, 0, 0, 0, 0, 0}},
      {u"Boot", kOtherVendor, attributes, {1}, VAR_ADDED & VAR_DELETED},
      {u"Boot", kOtherVendor, attributes, {2}},
      {u"Lang", kOtherVendor, attributes, {'e', 'n'}},
  };
  Scenario scenario = newer_only();
  Platform platform(scenario);
  platform.set_variable_store(flash::variable_store(0x1000, entries));
  const EFI_PEI_READ_ONLY_VARIABLE_PPI *shim = run_shim(platform);
  ASSERT_NE(shim, nullptr);
  EFI_STATUS last = EFI_SUCCESS;
  auto names = every_name(platform, *shim, last);
  EXPECT_EQ(last, EFI_NOT_FOUND);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].first, u"CapsuleUpdateData");
  EXPECT_TRUE(CompareGuid(&names[0].second, &EFI_CAPSULE_VENDOR_GUID));
  EXPECT_EQ(names[1].first, u"Boot");
  EXPECT_TRUE(CompareGuid(&names[1].second, &kOtherVendor));
  EXPECT_EQ(names[2].first, u"Lang");

  // A buffer too small for the next name: its size written back, the buffer untouched.
  CHAR16 small[2] = {u'Z', u'Z'};
  EFI_GUID vendor = {};
  UINTN size = sizeof small;
  small[0] = 0;
  EXPECT_EQ(shim->GetNextVariableName(platform.services(), &size, small, &vendor), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"CapsuleUpdateData"));
  EXPECT_EQ(small[1], u'Z');

  // A name no variable has ends the walk.
  CHAR16 unknown[] = u"Nothing";
  size = sizeof unknown;
  EXPECT_EQ(shim->GetNextVariableName(platform.services(), &size, unknown, &vendor), EFI_NOT_FOUND);
}

TEST(VariableShim, AGivenVariableHidesTheStoresOfTheSameName) {
  std::vector<flash::variable_entry> entries = {
      {u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, 0x7, {9, 9, 9, 9, 9, 9, 9, 9}},
      {u"Lang", kOtherVendor, 0x7, {'e', 'n'}},
  };
  Scenario scenario = newer_only();
  scenario.variable = std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0};
  Platform platform(scenario);
  platform.set_variable_store(flash::variable_store(0x1000, entries));
  const EFI_PEI_READ_ONLY_VARIABLE_PPI *shim = run_shim(platform);
  ASSERT_NE(shim, nullptr);
  EFI_STATUS last = EFI_SUCCESS;
  auto names = every_name(platform, *shim, last);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].first, u"CapsuleUpdateData");
  EXPECT_EQ(names[1].first, u"Lang");
  EXPECT_EQ(read_update_variable(platform, *shim, 8).buffer[0], 0) << "the given value, not the store's";
}

}  // namespace
}  // namespace capsule_test
