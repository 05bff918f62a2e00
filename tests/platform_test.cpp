// The host platform itself: it must behave as a PEI Foundation and variable store would
// where the module can tell, or the module's tests prove nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "fixture.h"
#include "pei/foundation_services.h"
#include "pei/physical_address.h"
#include "records/hob.h"
#include "sim/fault_trap.h"

namespace capsule_test {
namespace {

using capsule_sim::Service;

// Drives the simulated platform as a PEIM would, through its services table, the PPIs found there
// and pointers to physical addresses, then checks what that left in simulated memory and in the
// recorded calls. The fixture builds a fresh prepared platform for each of its tests; the variable
// tests extend it with a read through a located PPI. The remaining tests build their own platforms
// or bare memories, because the boot mode, the guard or the hand-over between two memories is what
// they vary. Code expected to fault goes through a trapping run, which turns the fault into a
// result.
class PlatformServices : public testing::Test {
 protected:
  // These members must stay in this order: C++ initialises them as declared, and services is taken
  // from platform, table from services.
  Platform platform{prepared({})};
  const EFI_PEI_SERVICES **services = platform.services();
  const EFI_PEI_SERVICES &table = **services;

  uint16_t hob_type_at(uint64_t address) { return platform.memory().read16(address); }
};

TEST_F(PlatformServices, TableHasEverySlotOfThePeiServices) {
  const PEI_FOUNDATION_SERVICES &whole = platform.table();
  EXPECT_EQ(static_cast<const void *>(&whole), static_cast<const void *>(&table));
  EXPECT_EQ(whole.Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(whole.Hdr.HeaderSize, sizeof(PEI_FOUNDATION_SERVICES));
  VOID *slots[28];
  // Ties the count 28 to the struct: if a slot were added or removed, this would stop compiling
  // until the array and the loop bound below are changed with it.
  static_assert(sizeof slots == sizeof(PEI_FOUNDATION_SERVICES) - sizeof(EFI_TABLE_HEADER));
  std::memcpy(slots, reinterpret_cast<const uint8_t *>(&whole) + sizeof(EFI_TABLE_HEADER), sizeof slots);
  for (size_t slot = 0; slot < 28; ++slot) EXPECT_NE(slots[slot], nullptr) << "slot " << slot;
}

// Slots no PEIM of this project needs answer, are recorded, and change nothing.
TEST_F(PlatformServices, UnimplementedSlotsAnswerUnsupportedAndAreTraced) {
  const PEI_FOUNDATION_SERVICES &whole = platform.table();
  EFI_PEI_FV_HANDLE volume = nullptr;
  EXPECT_EQ(whole.FfsFindNextVolume(services, 0, &volume), EFI_UNSUPPORTED);
  EXPECT_EQ(volume, nullptr);
  EXPECT_EQ(whole.FreePages(services, 0x1000, 1), EFI_UNSUPPORTED);
  whole.ResetSystem2(0, EFI_SUCCESS, 0, nullptr);
  EXPECT_EQ(whole.CpuIo->IoRead8(services, whole.CpuIo, 0x80), 0);
  UINT32 value = 0;
  EXPECT_EQ(whole.PciCfg->Read(services, whole.PciCfg, 2, 0, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.call_sequence(), (std::vector<capsule_sim::Callee>{Service::FfsFindNextVolume, Service::FreePages,
                                                            Service::ResetSystem2, Service::CpuIo, Service::PciCfg}));
  for (const capsule_sim::ServiceCall &call : platform.calls()) EXPECT_TRUE(call.unsupported);
  EXPECT_FALSE(platform.calls()[2].status) << "ResetSystem2 returns nothing";
  EXPECT_EQ(platform.calls()[4].status, EFI_UNSUPPORTED);
}

TEST_F(PlatformServices, PermanentMemoryIsInstalledUnlessTheBootSaysOtherwise) {
  // Starts as a non-null value so that the null seen after the lookup shows the service wrote it;
  // starting from null would prove nothing.
  VOID *ppi = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(table.LocatePpi(services, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, nullptr) << "the PPI has no interface";
  platform.set_memory_discovered(false);
  EXPECT_EQ(table.LocatePpi(services, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(PlatformServices, HobListOpensWithPhitAndCreateHobAppendsBeforeTheEnd) {
  VOID *list = nullptr;
  ASSERT_EQ(table.GetHobList(services, &list), EFI_SUCCESS);
  uint64_t first = *platform.memory().address_of(list);
  EXPECT_EQ(hob_type_at(first), EFI_HOB_TYPE_HANDOFF);
  uint64_t end = first + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  EXPECT_EQ(hob_type_at(end), EFI_HOB_TYPE_END_OF_HOB_LIST);

  VOID *hob = nullptr;
  // The new HOB takes the address of the old end marker, which moves on behind it. Twenty bytes
  // become 24, so with the marker at E the HOB fills E to E + 23 and the marker is now at E + 24.
  ASSERT_EQ(table.CreateHob(services, EFI_HOB_TYPE_UEFI_CAPSULE, 20, &hob), EFI_SUCCESS);
  EXPECT_EQ(*platform.memory().address_of(hob), end);
  EXPECT_EQ(platform.memory().read16(end + 2), 24) << "length rounded up to a multiple of 8";
  EXPECT_EQ(hob_type_at(end + 24), EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The PHIT HOB must follow the move, or code that goes by its pointer would find the new HOB
  // where it expects the end. The field names the end marker itself, not the byte after it.
  EXPECT_EQ(platform.memory().read64(first + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)), end + 24);
}

// Pool is a memory-pool HOB before the end HOB; a size no HOB can hold, the largest UINTN
// among them (whose sum with the header once wrapped to a HOB of 8 bytes on the 64-bit host),
// is refused and leaves the HOB list as it was.
TEST_F(PlatformServices, AllocatePoolTakesAHobAndRefusesASizeNoHobHolds) {
  VOID *list = nullptr;
  ASSERT_EQ(table.GetHobList(services, &list), EFI_SUCCESS);
  uint64_t first = *platform.memory().address_of(list);
  uint64_t end = first + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (UINTN size : {UINTN{0xFFF1}, ~UINTN{0}, ~UINTN{0} - 14}) {
    VOID *buffer = reinterpret_cast<VOID *>(1);
    EXPECT_EQ(platform.table().AllocatePool(services, size, &buffer), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(buffer, reinterpret_cast<VOID *>(1)) << size;
    EXPECT_EQ(hob_type_at(end), EFI_HOB_TYPE_END_OF_HOB_LIST) << size;
  }
  VOID *buffer = nullptr;
  ASSERT_EQ(platform.table().AllocatePool(services, 0xFB, &buffer), EFI_SUCCESS);
  EXPECT_EQ(*platform.memory().address_of(buffer), end + sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(hob_type_at(end), EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(platform.memory().read16(end + 2), 0x108) << "the header's 8 bytes and the size, rounded up to 8";
  EXPECT_EQ(hob_type_at(end + 0x108), EFI_HOB_TYPE_END_OF_HOB_LIST);
}

// The first bytes of each HOB created are recorded as the run left them, whatever its type;
// the host reads a capsule HOB's BaseAddress and Length from them, and nothing from another
// type or from a capsule HOB too short to hold both.
TEST(HobsLeft, ReadAsACapsuleHobOnlyForOneWholeAsThePeimLeftIt) {
  Platform platform{prepared({})};
  capsule_sim::RunResult result = platform.run([&] {
    const PEI_FOUNDATION_SERVICES &table = platform.table();
    const EFI_PEI_SERVICES **services = platform.services();
    VOID *other = nullptr, *capsule = nullptr, *short_capsule = nullptr;
    if (table.CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, 32, &other) != EFI_SUCCESS ||
        table.CreateHob(services, EFI_HOB_TYPE_UEFI_CAPSULE, sizeof(CAPSULE_VOLUME_HOB), &capsule) != EFI_SUCCESS ||
        table.CreateHob(services, EFI_HOB_TYPE_UEFI_CAPSULE, 16, &short_capsule) != EFI_SUCCESS) {
      return EFI_ABORTED;
    }
    std::memset(static_cast<uint8_t *>(other) + 8, 0x11, 24);
    // Written after CreateHob returned: what counts is what the run left.
    auto *hob = static_cast<CAPSULE_VOLUME_HOB *>(capsule);
    hob->BaseAddress = 0x0000000112345000;
    hob->Length = 0x1001;
    return EFI_SUCCESS;
  });
  ASSERT_EQ(result.status, EFI_SUCCESS);
  const std::vector<capsule_sim::CreatedHob> &hobs = platform.created_hobs();
  ASSERT_EQ(hobs.size(), 3u);
  EXPECT_FALSE(hobs[0].capsule_base || hobs[0].capsule_length);
  EXPECT_EQ(hobs[1].capsule_base, 0x0000000112345000u);
  EXPECT_EQ(hobs[1].capsule_length, 0x1001u);
  EXPECT_FALSE(hobs[2].capsule_base || hobs[2].capsule_length);
}

// The PHIT HOB's BootMode is the boot mode from the start of the boot, whoever sets it after
// (the host platform once left it zero until a PEIM called SetBootMode).
TEST(Phit, HoldsTheBootModeFromTheStartAndAfterEveryChange) {
  Platform platform(prepared({.boot_mode = BOOT_ON_FLASH_UPDATE}));
  const uint64_t field = platform.layout().hob_list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode);
  // Reads the field from simulated memory, not through platform.boot_mode(), so it sees what a
  // PEIM walking the HOB list would. It is called afresh after each change.
  auto phit_mode = [&] {
    std::vector<uint8_t> bytes = platform.memory().read(field, sizeof(EFI_BOOT_MODE));
    EFI_BOOT_MODE mode;
    std::memcpy(&mode, bytes.data(), sizeof mode);
    return mode;
  };
  EXPECT_EQ(phit_mode(), BOOT_ON_FLASH_UPDATE);
  const EFI_PEI_SERVICES **services = platform.services();
  platform.run([&] { return (*services)->SetBootMode(services, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES); });
  EXPECT_EQ(phit_mode(), BOOT_ASSUMING_NO_CONFIGURATION_CHANGES);
  platform.set_boot_mode(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(phit_mode(), BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(platform.boot_mode(), BOOT_WITH_FULL_CONFIGURATION);
}

TEST_F(PlatformServices, AllocatePagesHandsOutPagesTopDownEachWithAMemoryAllocationHob) {
  EFI_PHYSICAL_ADDRESS first = 0;
  EFI_PHYSICAL_ADDRESS second = 0;
  ASSERT_EQ(table.AllocatePages(services, EfiRuntimeServicesData, 2, &first), EFI_SUCCESS);
  ASSERT_EQ(table.AllocatePages(services, EfiBootServicesData, 1, &second), EFI_SUCCESS);
  // Allocation starts at 0x20000000 and goes down: two pages give 0x20000000 - 0x2000 =
  // 0x1FFFE000, and one more gives 0x1FFFD000.
  EXPECT_EQ(first, 0x1FFFE000u);
  EXPECT_EQ(second, 0x1FFFD000u);
  EXPECT_TRUE(platform.memory().is_accessible(first, 0x2000));
  const uint64_t list = platform.layout().hob_list;
  uint64_t hob = list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // The HOBs lie in the order of the calls though the addresses fall, so the walk expects first,
  // then second. Each step adds one allocation HOB's size, and the last lands on the end marker.
  for (auto [base, length, type] :
       {std::tuple{first, 0x2000ull, EfiRuntimeServicesData}, std::tuple{second, 0x1000ull, EfiBootServicesData}}) {
    EXPECT_EQ(hob_type_at(hob), EFI_HOB_TYPE_MEMORY_ALLOCATION);
    EXPECT_EQ(platform.memory().read16(hob + 2), sizeof(EFI_HOB_MEMORY_ALLOCATION));
    const uint64_t descriptor = hob + offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor);
    EXPECT_EQ(platform.memory().read64(descriptor + offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress)),
              base);
    EXPECT_EQ(platform.memory().read64(descriptor + offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryLength)), length);
    EXPECT_EQ(platform.memory().read(descriptor + offsetof(EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryType), 1)[0], type);
    hob += sizeof(EFI_HOB_MEMORY_ALLOCATION);
  }
  EXPECT_EQ(hob_type_at(hob), EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(platform.memory().read64(list + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop)), second);
  EXPECT_TRUE(platform.created_hobs().empty()) << "the Foundation's own HOBs are not the PEIM's";
  EFI_PHYSICAL_ADDRESS huge = 0;
  // 0x100000 pages of 4 KiB are 4 GiB, far more than the memory below 0x20000000, so the request
  // has to fail.
  EXPECT_EQ(table.AllocatePages(services, EfiRuntimeServicesData, 0x100000, &huge), EFI_OUT_OF_RESOURCES);
}

TEST_F(PlatformServices, CopyMemCopiesOverlappingRangesAsThroughABuffer) {
  platform.place(bytes_at(0x4000, {1, 2, 3, 4, 5, 6}));
  // The destination starts inside the source. A plain forward byte loop would read back its own
  // output and leave 1, 2, 1, 2, 1, 2; the expected 3, 4 at the end show the source was taken as
  // it stood before the copy.
  table.CopyMem(PhysicalAddressToPointer(0x4002), PhysicalAddressToPointer(0x4000), 4);
  EXPECT_EQ(platform.memory().read(0x4000, 6), (std::vector<uint8_t>{1, 2, 1, 2, 3, 4}));
  // Now the destination lies before the source, which breaks a backward loop instead: it would
  // leave 3, 3, 3, 3, 3, 4. Together the two copies cover both directions.
  table.CopyMem(PhysicalAddressToPointer(0x4000), PhysicalAddressToPointer(0x4001), 4);
  EXPECT_EQ(platform.memory().read(0x4000, 6), (std::vector<uint8_t>{2, 1, 2, 3, 3, 4}));
}

TEST_F(PlatformServices, LocatePpiFindsOnlyWhatIsInstalled) {
  VOID *ppi = nullptr;
  EXPECT_EQ(table.LocatePpi(services, &gPeiCapsuleHandoffPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_NE(ppi, nullptr);
  EXPECT_EQ(table.LocatePpi(services, &gPeiCapsuleHandoffPpiGuid, 1, nullptr, &ppi), EFI_NOT_FOUND);
  platform.set_handoff(std::nullopt);
  EXPECT_EQ(table.LocatePpi(services, &gPeiCapsuleHandoffPpiGuid, 0, nullptr, &ppi), EFI_NOT_FOUND);
}

TEST_F(PlatformServices, ErrorInjectionDoesNothingButAWarningDoesTheWork) {
  EFI_PHYSICAL_ADDRESS memory = 0;
  platform.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(table.AllocatePages(services, EfiRuntimeServicesData, 1, &memory), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform.allocations().empty());
  // Warning codes have the top bit clear and so do not count as errors; the service does its work
  // and the status alone differs.
  platform.fail(Service::AllocatePages, EFI_WARN_STALE_DATA);
  EXPECT_EQ(table.AllocatePages(services, EfiRuntimeServicesData, 1, &memory), EFI_WARN_STALE_DATA);
  // The page is the very top one, 0x20000000 - 0x1000, which shows that the failed call before it
  // took nothing.
  EXPECT_EQ(memory, 0x1FFFF000u);
}

// The UEFI GetVariable contract the module relies on.
class VariableStore : public PlatformServices {
 protected:
  EFI_PEI_READ_ONLY_VARIABLE_PPI *variables = nullptr;

  // A failed lookup ends the case here, before any call through the pointer.
  void SetUp() override {
    VOID *ppi = nullptr;
    ASSERT_EQ(table.LocatePpi(services, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, 0, nullptr, &ppi), EFI_SUCCESS);
    ASSERT_NE(ppi, nullptr);
    variables = static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(ppi);
  }

  EFI_STATUS get(UINTN &size, uint8_t *data) {
    return variables->GetVariable(services, u"CapsuleUpdateData", &EFI_CAPSULE_VENDOR_GUID, nullptr, &size, data);
  }
};

TEST_F(VariableStore, AbsentTooLargeAndFitting) {
  uint8_t buffer[8] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(get(size, buffer), EFI_NOT_FOUND);

  platform.set_variable(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, std::vector<uint8_t>(12, 0xAA));
  EXPECT_EQ(get(size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(buffer[0], 0) << "nothing written on a too-small buffer";

  platform.set_variable(u"CapsuleUpdateData", EFI_CAPSULE_VENDOR_GUID, {1, 2, 3});
  size = sizeof buffer;
  EXPECT_EQ(get(size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 0}));
}

TEST_F(VariableStore, VendorGuidIsPartOfTheName) {
  // The eight bytes would fit the buffer exactly, so a miss can come from the GUID alone, not from
  // the size.
  platform.set_variable(u"CapsuleUpdateData", EFI_CAPSULE_GUID, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t buffer[8] = {};
  UINTN size = sizeof buffer;
  EXPECT_EQ(get(size, buffer), EFI_NOT_FOUND);
}

// Physical memory: any address below 4 GiB, and faults where nothing lies.
TEST(SimulatedMemory, PlacesBytesLowAndHigh) {
  Platform platform(prepared({.memory = {bytes_at(0x2000, {0x11}), bytes_at(0xFFFFFFFF, {0x22})}}));
  EXPECT_EQ(*static_cast<uint8_t *>(PhysicalAddressToPointer(0x2000)), 0x11);
  EXPECT_EQ(*static_cast<uint8_t *>(PhysicalAddressToPointer(0xFFFFFFFF)), 0x22);
  EXPECT_THROW(platform.place(bytes_at(0xFFFFFFFF, {1, 2})), std::out_of_range);
}

TEST(SimulatedMemory, GuardedReadOfUnplacedPageFaultsWithItsAddress) {
  // One byte opens its whole page: 0x2FFF can be read though 0x2000 alone was placed, while 0x3004
  // lies in the next page and faults.
  Platform platform(Scenario{.memory = {bytes_at(0x2000, {1})}, .guarded = true});
  volatile uint8_t sink = 0;
  auto placed = platform.run([&] {
    sink = *static_cast<volatile uint8_t *>(PhysicalAddressToPointer(0x2FFF));
    return EFI_SUCCESS;
  });
  EXPECT_FALSE(placed.fault);
  auto stray = platform.run([&] {
    sink = *static_cast<volatile uint8_t *>(PhysicalAddressToPointer(0x3004));
    return EFI_SUCCESS;
  });
  // The exact byte is reported, not the page start 0x3000. There is no status, because the
  // faulting function did not return.
  EXPECT_EQ(stray.fault, 0x3004u);
  EXPECT_FALSE(stray.status);
}

// Every pointer a PEIM hands a service passes the guard before the Foundation reaches it: one
// the PEIM could not read, or for an output could not write, ends the run with a fault at
// the first byte it could not, after the call's record and with no instruction, since no
// access was made; the same service on placed memory does its work.
TEST(SimulatedMemory, ServiceGivenAPointerThePeimCannotReachFaultsAtItsFirstByte) {
  constexpr uint64_t kFlash = 0x40000000;
  struct Case {
    const char *name;
    std::function<EFI_STATUS(const EFI_PEI_SERVICES **)> call;
    std::optional<uint64_t> fault;
  };
  auto at = [](uint64_t address) { return PhysicalAddressToPointer(address); };
  auto table = [](const EFI_PEI_SERVICES **services) { return *services; };
  const Case cases[] = {
      {"output in placed memory",
       [&](const EFI_PEI_SERVICES **s) { return table(s)->GetBootMode(s, static_cast<EFI_BOOT_MODE *>(at(0x2000))); },
       std::nullopt},
      {"output where nothing was placed",
       [&](const EFI_PEI_SERVICES **s) { return table(s)->GetBootMode(s, static_cast<EFI_BOOT_MODE *>(at(0x5000))); },
       0x5000},
      {"output in read-only flash",
       [&](const EFI_PEI_SERVICES **s) { return table(s)->GetBootMode(s, static_cast<EFI_BOOT_MODE *>(at(kFlash))); },
       kFlash},
      {"a GUID running off its page",
       [&](const EFI_PEI_SERVICES **s) {
         VOID *ppi = nullptr;
         return table(s)->LocatePpi(s, static_cast<const EFI_GUID *>(at(0x2FF8)), 0, nullptr, &ppi);
       },
       0x3000},
      {"a copy from past the placed page",
       [&](const EFI_PEI_SERVICES **s) {
         table(s)->CopyMem(at(0x2000), at(0x2FF0), 0x20);
         return EFI_SUCCESS;
       },
       0x3000},
      {"a variable name that never ends in placed memory",
       [&](const EFI_PEI_SERVICES **s) {
         VOID *ppi = nullptr;
         // A failed lookup returns its status, which fails this case, instead of calling through null.
         EFI_STATUS located = table(s)->LocatePpi(s, &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID, 0, nullptr, &ppi);
         if (EFI_ERROR(located) || ppi == nullptr) return EFI_ERROR(located) ? located : EFI_NOT_FOUND;
         UINTN size = 8;
         return static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(ppi)->GetVariable(
             s, static_cast<const CHAR16 *>(at(0x2000)), &EFI_CAPSULE_VENDOR_GUID, nullptr, &size, nullptr);
       },
       0x3000},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> page(0x1000, 0x41);
    Platform platform(Scenario{.memory = {bytes_at(0x2000, page)}, .guarded = true});
    std::vector<uint8_t> flash(0x1000, 0xFF);
    platform.map_flash(kFlash, flash);
    const EFI_PEI_SERVICES **services = platform.services();
    capsule_sim::RunResult result = platform.run([&] { return c.call(services); });
    EXPECT_EQ(result.fault, c.fault) << c.name;
    EXPECT_FALSE(result.fault_instruction) << c.name;
    EXPECT_EQ(result.status.has_value(), !c.fault.has_value()) << c.name;
    EXPECT_FALSE(platform.calls().empty()) << c.name << ": the call is recorded before the guard ends it";
  }
}

// A guarded memory hands its window on to the next one: whatever the first boot opened
// and wrote, the next must find closed and, once opened again, zero.
TEST(SimulatedMemory, NextGuardedMemoryFindsEveryPageClosedAndZero) {
  constexpr uint64_t kLarge = 0x01000000;  // a run of 16 MiB and a page, too long to be zeroed in place
  uint32_t stray_write = 0;
  {
    Platform first(Scenario{
        .memory = {bytes_at(0x2000, {0x11, 0x22}), {kLarge, std::vector<uint8_t>(0x01001000, 0xEE)}}, .guarded = true});
    // The write below goes through a raw pointer, so the memory sees no call for it, and the byte
    // must be gone from the next memory all the same.
    stray_write = first.layout().hob_list + 0x8000;  // open, but past the end HOB
    *static_cast<uint8_t *>(PhysicalAddressToPointer(stray_write)) = 0x33;
  }
  Platform next(Scenario{.guarded = true});
  volatile uint8_t sink = 0;
  // The first byte of the small page and the last byte of the large run, 0x01000000 + 0x01000FFF =
  // 0x02000FFF, so a run closed short at its end is caught.
  for (uint32_t address : {0x2000u, static_cast<uint32_t>(kLarge + 0x01000FFF)}) {
    EXPECT_FALSE(next.memory().is_accessible(address, 1));
    auto stray = next.run([&] {
      sink = *static_cast<volatile uint8_t *>(PhysicalAddressToPointer(address));
      return EFI_SUCCESS;
    });
    EXPECT_EQ(stray.fault, address);
  }
  next.place(bytes_at(0x2002, {0x44}));
  next.memory().make_accessible(kLarge, 0x01001000);
  EXPECT_EQ(next.memory().read(0x2000, 3), (std::vector<uint8_t>{0, 0, 0x44}));
  EXPECT_EQ(next.memory().read(kLarge, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(next.memory().read(kLarge + 0x01000FFE, 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(next.memory().read(stray_write, 1)[0], 0);
}

// The first run a memory opened (a platform's HOB list) is handed on open; a next memory
// must find it closed all the same, whatever it does first, unless it opens that very run
// first, and then find it zero.
TEST(SimulatedMemory, RunHandedOnOpenIsClosedUnlessOpenedFirst) {
  constexpr uint32_t kRun = 0x00040000, kOther = 0x00050000;
  enum class First { Pointer, OtherRun, SameRun };
  for (First first : {First::Pointer, First::OtherRun, First::SameRun}) {
    {
      capsule_sim::PhysicalMemory last(true);
      // This is the first run the memory opens, so it is the one handed on. The mark goes in its
      // last byte, in the second page, so that closing or zeroing just the first page is caught.
      last.make_accessible(kRun, 0x2000);
      last.write(kRun + 0x1FFF, std::vector<uint8_t>{0x5A});
    }
    capsule_sim::PhysicalMemory next(true);
    // In the Pointer case nothing is opened, so the read below is the first use of the next
    // memory; OtherRun opens a different place first. Both must leave the old run closed.
    if (first == First::OtherRun) next.make_accessible(kOther, 1);
    if (first == First::SameRun) next.make_accessible(kRun, 0x2000);
    volatile uint8_t sink = 0;
    auto *byte = static_cast<volatile uint8_t *>(PhysicalAddressToPointer(kRun + 0x1FFF));
    auto fault = capsule_sim::run_trapping_faults(next, [&] { sink = *byte; });
    if (first == First::SameRun) {
      EXPECT_FALSE(fault);
      EXPECT_EQ(sink, 0);
    } else {
      ASSERT_TRUE(fault) << static_cast<int>(first);
      EXPECT_EQ(fault->address, kRun + 0x1FFFu);
      EXPECT_FALSE(next.is_accessible(kRun, 1));
    }
  }
}

TEST(SimulatedMemory, UnguardedReadsZerosButFaultsPastFourGiB) {
  Platform platform(Scenario{.guarded = false});
  volatile uint8_t sink = 1;
  auto low = platform.run([&] {
    sink = *static_cast<volatile uint8_t *>(PhysicalAddressToPointer(0x9000));
    return EFI_SUCCESS;
  });
  EXPECT_FALSE(low.fault);
  EXPECT_EQ(sink, 0);
  auto past_top = platform.run([&] {
    // Indexes one past the last byte, so the host pointer leaves the 4 GiB window without asking
    // for a pointer to an address above it. The fault is reported as 0x100000000, not cut to 32
    // bits.
    sink = static_cast<volatile uint8_t *>(PhysicalAddressToPointer(0xFFFFFFFF))[1];
    return EFI_SUCCESS;
  });
  EXPECT_EQ(past_top.fault, 0x100000000u);
}

}  // namespace
}  // namespace capsule_test
