// The Foundation's own services: the boot mode, the HOB list, pages and pool, memory
// copies, and status codes, each recorded with its arguments and what it wrote back.
#include <cstring>

#include "records/hob.h"
#include "sim/platform.h"

namespace capsule_sim {
namespace {

// A body that no Foundation promises: a field the PEIM forgets to write shows.
constexpr uint8_t kUnwrittenHobByte = 0xAF;

}  // namespace

// Each service that returns a status follows the same course: record() opens the entry and gives
// its index, output() adds what was written back, and finish() closes the entry and yields the
// status to return. Every return path must go through finish(), or the entry is left without its
// result.
EFI_STATUS Platform::get_boot_mode(EFI_BOOT_MODE *mode) {
  size_t call = record(Service::GetBootMode);
  // An injected failure is taken before the argument check and before anything is written, so a
  // call with a null pointer also gets the injected status and the caller's variable stays
  // untouched.
  if (auto failure = injected(Service::GetBootMode)) return finish(call, *failure);
  if (mode == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  *mode = boot_mode_;
  output(call, CallValue::of_number(Field::BootMode, boot_mode_));
  return finish(call, success_or_warning(Service::GetBootMode));
}

EFI_STATUS Platform::set_boot_mode_service(EFI_BOOT_MODE mode) {
  size_t call = record(Service::SetBootMode, {CallValue::of_number(Field::BootMode, mode)});
  if (auto failure = injected(Service::SetBootMode)) return finish(call, *failure);
  boot_mode_ = mode;
  // The boot mode is held twice: get_boot_mode answers from boot_mode_, while a PEIM that walks
  // the HOB list reads the list's copy. Both must change together.
  hob_list_.set_boot_mode(mode);
  return finish(call, success_or_warning(Service::SetBootMode));
}

EFI_STATUS Platform::get_hob_list(VOID **list) {
  size_t call = record(Service::GetHobList);
  if (auto failure = injected(Service::GetHobList)) return finish(call, *failure);
  if (list == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  *list = memory_.pointer(hob_list_.first());
  // The caller receives a pointer from memory_.pointer(), but the record keeps the simulated
  // address behind it.
  output(call, CallValue::address(Field::HobList, hob_list_.first()));
  return finish(call, success_or_warning(Service::GetHobList));
}

EFI_STATUS Platform::create_hob(UINT16 type, UINT16 length, VOID **hob) {
  size_t call = record(Service::CreateHob,
                       {CallValue::of_number(Field::Type, type), CallValue::of_number(Field::Length, length)});
  if (auto failure = injected(Service::CreateHob)) return finish(call, *failure);
  // The length counts the generic header, so a smaller one is refused; it could also make the size
  // of the fill below wrap around.
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) return finish(call, EFI_INVALID_PARAMETER);
  // As a PEI Foundation does, the length is rounded up to a multiple of 8.
  auto rounded = static_cast<uint32_t>((length + 7u) & ~7u);
  // A length of 13 becomes 16. 0xFFF8 is the largest that passes: 0xFFF9 and above round up to
  // 0x10000, which the 16-bit HOB length cannot hold.
  if (rounded > 0xFFFF) return finish(call, EFI_OUT_OF_RESOURCES);
  uint32_t address = hob_list_.append(type, static_cast<uint16_t>(rounded), rounded);
  if (address == 0) return finish(call, EFI_OUT_OF_RESOURCES);
  // The fill starts past the header, so the type and length stay intact. For a HOB that is all
  // header it covers zero bytes.
  std::memset(memory_.pointer(address) + sizeof(EFI_HOB_GENERIC_HEADER), kUnwrittenHobByte,
              rounded - sizeof(EFI_HOB_GENERIC_HEADER));
  *hob = memory_.pointer(address);
  // This record carries the rounded length, whereas the call's own entry keeps the length asked
  // for.
  stream_.record(FOUNDATION_RECORD_HOB_CREATED,
                 FOUNDATION_HOB_CREATED_RECORD{address, type, static_cast<uint16_t>(rounded)});
  output(call, CallValue::address(Field::Hob, address));
  return finish(call, success_or_warning(Service::CreateHob));
}

EFI_STATUS Platform::allocate_pages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  size_t call = record(Service::AllocatePages,
                       {CallValue::count(Field::MemoryType, type), CallValue::of_number(Field::Pages, pages)});
  if (auto failure = injected(Service::AllocatePages)) return finish(call, *failure);
  if (memory == nullptr || pages == 0) return finish(call, EFI_INVALID_PARAMETER);
  // Dividing the free space, rather than multiplying the page count, keeps a huge request from
  // overflowing. The quotient is in whole pages: with room for ten and a half, 10 pass and 11 are
  // refused.
  if (pages > (free_memory_top_ - layout_.memory_bottom) / PhysicalMemory::kPageSize) {
    return finish(call, EFI_OUT_OF_RESOURCES);
  }
  // Every run of pages handed out is described by a memory-allocation HOB; without room
  // for it, the pages are not handed out.
  uint64_t length = static_cast<uint64_t>(pages) * PhysicalMemory::kPageSize;
  // Pages are taken from the top downwards, so the run begins at the old top less its length. The
  // top moves only after this succeeds, which leaves a refused call without effect on it.
  if (hob_list_.add_memory_allocation(free_memory_top_ - length, length, type) == 0) {
    return finish(call, EFI_OUT_OF_RESOURCES);
  }
  free_memory_top_ -= length;
  memory_.make_accessible(free_memory_top_, length);
  // The HOB list keeps its own copy of the free-memory top, which has to follow free_memory_top_.
  hob_list_.set_free_memory_top(free_memory_top_);
  *memory = free_memory_top_;
  stream_.record(FOUNDATION_RECORD_ALLOCATION,
                 FOUNDATION_ALLOCATION_RECORD{static_cast<uint32_t>(type), 0, pages, free_memory_top_});
  output(call, CallValue::address(Field::Memory, free_memory_top_));
  return finish(call, success_or_warning(Service::AllocatePages));
}

// Pool comes from the HOB list, as memory-pool HOBs, as a Foundation gives it.
EFI_STATUS Platform::allocate_pool(UINTN size, VOID **buffer) {
  size_t call = record(Service::AllocatePool, {CallValue::of_number(Field::Size, size)});
  if (auto failure = injected(Service::AllocatePool)) return finish(call, *failure);
  if (buffer == nullptr) return finish(call, EFI_INVALID_PARAMETER);
  // The 8-byte header is added before rounding: 20 bytes take 20 + 8 + 7 = 35, rounded down to 32.
  // A size of 0 still gets a HOB, of 8 bytes with no body. The largest size that fits is 65520,
  // giving 65528.
  uint64_t length = (static_cast<uint64_t>(size) + sizeof(EFI_HOB_GENERIC_HEADER) + 7) & ~7ull;
  if (length > 0xFFFF) return finish(call, EFI_OUT_OF_RESOURCES);
  uint32_t hob =
      hob_list_.append(EFI_HOB_TYPE_MEMORY_POOL, static_cast<uint16_t>(length), static_cast<uint32_t>(length));
  if (hob == 0) return finish(call, EFI_OUT_OF_RESOURCES);
  // The caller's buffer begins right after the HOB's header, so writing below it would damage the
  // list.
  uint32_t address = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  *buffer = memory_.pointer(address);
  output(call, CallValue::address(Field::Buffer, address));
  return finish(call, success_or_warning(Service::AllocatePool));
}

// With no status to return, this service has no injected failure and no finish().
void Platform::copy_mem(VOID *destination, VOID *source, UINTN length) {
  record(Service::CopyMem, {pointer_value(Field::Destination, destination), pointer_value(Field::Source, source),
                            CallValue::of_number(Field::Length, length)});
  // Recorded before the bytes move. A pointer for which address_of() gives no address is entered
  // as 0.
  stream_.record(FOUNDATION_RECORD_COPY,
                 FOUNDATION_COPY_RECORD{memory_.address_of(destination).value_or(0),
                                        memory_.address_of(source).value_or(0), length});
  // Overlapping ranges are copied as if through a buffer.
  std::memmove(destination, source, length);
}

void Platform::set_mem(VOID *buffer, UINTN size, UINT8 value) {
  record(Service::SetMem, {pointer_value(Field::Buffer, buffer), CallValue::of_number(Field::Size, size),
                           CallValue::of_number(Field::Value, value)});
  // The service takes size before value, memset the other way round.
  std::memset(buffer, value, size);
}

EFI_STATUS Platform::report_status_code(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                        const EFI_GUID *caller, const EFI_STATUS_CODE_DATA *data) {
  size_t call =
      record(Service::ReportStatusCode, {CallValue::code(Field::Type, type), CallValue::code(Field::Value, value),
                                         CallValue::count(Field::Instance, instance),
                                         guid_value(Field::CallerId, caller), pointer_value(Field::Data, data)});
  // What the PEIM reported counts, whether or not the Foundation could deliver it.
  FOUNDATION_STATUS_CODE_RECORD report = {type, value, instance, caller != nullptr, data != nullptr, 0, {}};
  // Without a caller the GUID field stays zero, and the flag set from caller != nullptr tells that
  // from a GUID of zeros. Of data, only its presence is kept in this record.
  if (caller != nullptr) std::memcpy(report.Caller, caller, sizeof report.Caller);
  stream_.record(FOUNDATION_RECORD_STATUS_CODE, report);
  if (auto failure = injected(Service::ReportStatusCode)) return finish(call, *failure);
  return finish(call, success_or_warning(Service::ReportStatusCode));
}

}  // namespace capsule_sim
