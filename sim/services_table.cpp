// The services table a PEIM is given, and the calls into it. Every slot routes to the one
// active Platform; the slots it does not implement record the call and answer
// EFI_UNSUPPORTED, so a PEIM that needs one shows it in the report instead of crashing.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "sim/fault_trap.h"
#include "sim/platform.h"

namespace capsule_sim {

// Turns the function-pointer calls of a PEIM into member calls on the active Platform, and runs
// the PEIM with its faults trapped. fill_table plants the static functions in the table and in the
// PPI structs beside it, so it has to come before the PEIM is entered. A call that carries a
// services pointer goes through Platform::from, which samples the stack and checks the pointer
// before the Platform method does the work. run_entry goes through run and, in a 32-bit process,
// keeps the stack top that note_stack measures from.
struct ServiceTable {
  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **services, const EFI_PEI_PPI_DESCRIPTOR *list) {
    // The address of the parameter is passed, not its value: in a 32-bit process the parameter
    // lies on the stack, so its address tells how deep the caller is.
    return Platform::from(services, &services).install_ppi(list);
  }
  static EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES **services, const EFI_PEI_PPI_DESCRIPTOR *old_ppi,
                                        const EFI_PEI_PPI_DESCRIPTOR *new_ppi) {
    return Platform::from(services, &services).reinstall_ppi(old_ppi, new_ppi);
  }
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **services, const EFI_GUID *guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
    return Platform::from(services, &services).locate_ppi(guid, instance, descriptor, ppi);
  }
  static EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **services, const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
    return Platform::from(services, &services).notify_ppi(list);
  }
  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE *mode) {
    return Platform::from(services, &services).get_boot_mode(mode);
  }
  static EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES **services, EFI_BOOT_MODE mode) {
    return Platform::from(services, &services).set_boot_mode_service(mode);
  }
  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **services, VOID **list) {
    return Platform::from(services, &services).get_hob_list(list);
  }
  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **services, UINT16 type, UINT16 length, VOID **hob) {
    return Platform::from(services, &services).create_hob(type, length, hob);
  }
  static EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES **services, EFI_MEMORY_TYPE type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    return Platform::from(services, &services).allocate_pages(type, pages, memory);
  }
  static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES **services, UINTN size, VOID **buffer) {
    return Platform::from(services, &services).allocate_pool(size, buffer);
  }
  static VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
    // This signature has no services pointer to check, so the Platform comes from active() and the
    // stack is noted here, by the first parameter's address.
    Platform &platform = Platform::active();
    platform.note_stack(&destination);
    platform.copy_mem(destination, source, length);
  }
  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
    Platform &platform = Platform::active();
    platform.note_stack(&buffer);
    platform.set_mem(buffer, size, value);
  }
  static EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES **services, EFI_STATUS_CODE_TYPE type,
                                            EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID *caller,
                                            const EFI_STATUS_CODE_DATA *data) {
    return Platform::from(services, &services).report_status_code(type, value, instance, caller, data);
  }
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_SERVICES **services, const CHAR16 *name, const EFI_GUID *vendor,
                                       UINT32 *attributes, UINTN *size, VOID *data) {
    return Platform::from(services, &services).get_variable(name, vendor, attributes, size, data);
  }
  static EFI_STATUS EFIAPI HandleCapsule(const EFI_PEI_SERVICES **services, UINT32 capsule_base) {
    return Platform::from(services, &services).handle_capsule(capsule_base);
  }

  // A slot the platform does not implement, of any signature: the call is recorded, and a
  // slot that returns a status answers EFI_UNSUPPORTED (any other, zero).
  template <Service service, bool returns_status, typename Result, typename... Arguments>
  static Result EFIAPI Unsupported(Arguments...) {
    EFI_STATUS status = Platform::active().unsupported(service, returns_status);
    if constexpr (returns_status) {
      return status;
    } else if constexpr (!std::is_void_v<Result>) {
      return Result{};
    }
  }

  // Picks the stub whose signature matches the slot's function-pointer type.
  template <Service service, typename Result, typename... Arguments>
  static void fill(Result(EFIAPI *&slot)(Arguments...)) {
    // Result and Arguments are deduced from the slot. Whether it returns a status is judged by
    // type alone, so a value type identical to EFI_STATUS counts as one here.
    slot = Unsupported<service, std::is_same_v<Result, EFI_STATUS>, Result, Arguments...>;
  }
  // A slot that returns a value read from a device, not a status, even where it is 32 bits.
  template <Service service, typename Result, typename... Arguments>
  static void fill_value(Result(EFIAPI *&slot)(Arguments...)) {
    slot = Unsupported<service, false, Result, Arguments...>;
  }
};

void Platform::fill_table() {
  // Clears what an earlier fill left; a member not assigned below stays zero or null.
  table_ = {};
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = (1u << 16) | 70;  // PI 1.7
  table_.Hdr.HeaderSize = sizeof(PEI_FOUNDATION_SERVICES);
  table_.InstallPpi = ServiceTable::InstallPpi;
  table_.ReInstallPpi = ServiceTable::ReInstallPpi;
  table_.LocatePpi = ServiceTable::LocatePpi;
  table_.NotifyPpi = ServiceTable::NotifyPpi;
  table_.GetBootMode = ServiceTable::GetBootMode;
  table_.SetBootMode = ServiceTable::SetBootMode;
  table_.GetHobList = ServiceTable::GetHobList;
  table_.CreateHob = ServiceTable::CreateHob;
  ServiceTable::fill<Service::FfsFindNextVolume>(table_.FfsFindNextVolume);
  ServiceTable::fill<Service::FfsFindNextFile>(table_.FfsFindNextFile);
  ServiceTable::fill<Service::FfsFindSectionData>(table_.FfsFindSectionData);
  ServiceTable::fill<Service::InstallPeiMemory>(table_.InstallPeiMemory);
  table_.AllocatePages = ServiceTable::AllocatePages;
  table_.AllocatePool = ServiceTable::AllocatePool;
  table_.CopyMem = ServiceTable::CopyMem;
  table_.SetMem = ServiceTable::SetMem;
  table_.ReportStatusCode = ServiceTable::ReportStatusCode;
  ServiceTable::fill<Service::ResetSystem>(table_.ResetSystem);
  // The table points at members of this same Platform, so a copied or moved Platform would carry a
  // table that still leads into the old object. The contents are filled further down; just the
  // address is needed here.
  table_.CpuIo = &cpu_io_;
  table_.PciCfg = &pci_cfg_;
  ServiceTable::fill<Service::FfsFindFileByName>(table_.FfsFindFileByName);
  ServiceTable::fill<Service::FfsGetFileInfo>(table_.FfsGetFileInfo);
  ServiceTable::fill<Service::FfsGetVolumeInfo>(table_.FfsGetVolumeInfo);
  ServiceTable::fill<Service::RegisterForShadow>(table_.RegisterForShadow);
  ServiceTable::fill<Service::FindSectionData3>(table_.FindSectionData3);
  ServiceTable::fill<Service::FfsGetFileInfo2>(table_.FfsGetFileInfo2);
  ServiceTable::fill<Service::ResetSystem2>(table_.ResetSystem2);
  ServiceTable::fill<Service::FreePages>(table_.FreePages);

  // No I/O or PCI configuration space is simulated: every access through these PPIs is
  // recorded under the slot that points to them.
  cpu_io_ = {};
  ServiceTable::fill<Service::CpuIo>(cpu_io_.Mem.Read);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.Mem.Write);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.Io.Read);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.Io.Write);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoRead8);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoRead16);
  // EFI_STATUS is a UINTN, which in a 32-bit build is the same type as UINT32. There, fill would
  // hand the PEIM EFI_UNSUPPORTED as if it were device data; through fill_value the read gives
  // zero.
  ServiceTable::fill_value<Service::CpuIo>(cpu_io_.IoRead32);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoRead64);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoWrite8);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoWrite16);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoWrite32);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.IoWrite64);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemRead8);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemRead16);
  ServiceTable::fill_value<Service::CpuIo>(cpu_io_.MemRead32);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemRead64);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemWrite8);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemWrite16);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemWrite32);
  ServiceTable::fill<Service::CpuIo>(cpu_io_.MemWrite64);
  pci_cfg_ = {};
  ServiceTable::fill<Service::PciCfg>(pci_cfg_.Read);
  ServiceTable::fill<Service::PciCfg>(pci_cfg_.Write);
  ServiceTable::fill<Service::PciCfg>(pci_cfg_.Modify);

  variable_ppi_ = {ServiceTable::GetVariable, nullptr};
  ServiceTable::fill<Service::GetNextVariableName>(variable_ppi_.GetNextVariableName);
  handoff_ppi_ = {ServiceTable::HandleCapsule};
}

// The services pointer is not used to find the Platform, but compared with the one the active
// Platform gives out. first_argument serves the stack measure alone.
Platform &Platform::from(const EFI_PEI_SERVICES **services, const void *first_argument) {
  Platform &platform = active();
  platform.note_stack(first_argument);
  // The check is on the outer pointer itself, so another variable that leads to the same table
  // does not pass.
  if (services != platform.services()) {
    std::fputs("capsule_sim: a service was called with a PEI services pointer the Foundation never gave\n", stderr);
    std::abort();
  }
  return platform;
}

// The call either returns, which sets status, or faults, which sets fault and fault_instruction
// and leaves status empty. A caller tells the two apart by whether status holds a value.
RunResult Platform::run(const std::function<EFI_STATUS()> &call) {
  RunResult result;
  if (auto fault = run_trapping_faults(memory_, [&] { result.status = call(); })) {
    result.status.reset();
    result.fault = fault->address;
    result.fault_instruction = fault->instruction;
  }
  // Zero stands for no depth measured, and stack_bytes then keeps its initial state. run_entry
  // clears the depth after this has read it.
  if (deepest_stack_ != 0) result.stack_bytes = deepest_stack_;
  return finish_record(result);
}

#if defined(__i386__)
// Calls the entry point as a PEI Foundation does, keeping where its arguments lie: the
// stack pointer at the call. The registers hold what the pushes must not disturb.
EFI_STATUS call_entry_keeping_stack_top(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file,
                                        const EFI_PEI_SERVICES **services, uintptr_t *top) {
  EFI_STATUS status;
  // After the two pushes the stack pointer is at file, with services four bytes above: the cdecl
  // layout of two arguments. That address goes to *top before the call pushes its return address.
  // The callee leaves the arguments in place, so addl drops their 8 bytes. ebx, edi and esi
  // survive a cdecl call; ecx and edx may not, so file is an in-and-out operand and edx a clobber.
  asm volatile(
      "pushl %[services]\n\t"
      "pushl %[file]\n\t"
      "movl %%esp, (%[top])\n\t"
      "call *%[entry]\n\t"
      "addl $8, %%esp"
      : "=a"(status), [file] "+c"(file)
      : [entry] "b"(entry), [services] "D"(services), [top] "S"(top)
      : "edx", "memory", "cc");
  return status;
}
#endif

RunResult Platform::run_entry(EFI_PEIM_ENTRY_POINT2 entry, EFI_PEI_FILE_HANDLE file) {
#if defined(__i386__)
  // In a 32-bit process the arguments of every call lie on the stack, so each service call
  // shows how deep the PEIM's stack is at that moment.
  deepest_stack_ = 0;
  // The assembly writes entry_stack_top_ just before the entry point gets control, so the service
  // calls made inside it have a top to measure from.
  RunResult result =
      run([this, entry, file] { return call_entry_keeping_stack_top(entry, file, services(), &entry_stack_top_); });
  // Cleared outside the lambda, so it also happens when a fault cut the call short. A top left
  // behind would make a later plain run measure its service calls against a stale stack position.
  entry_stack_top_ = 0;
  deepest_stack_ = 0;
  return result;
#else
  // No top is kept here: on x86-64, for one, the first arguments travel in registers, so a
  // parameter's address does not show where the caller's stack is.
  return run([this, entry, file] { return entry(file, services()); });
#endif
}

// Keeps the greatest distance seen below the entry call's arguments. The stack grows down: with a
// top of 0xFFFFD000, a service argument at 0xFFFFCF00 gives 0x100, or 256 bytes.
void Platform::note_stack(const void *first_argument) {
  auto argument = reinterpret_cast<uintptr_t>(first_argument);
  // A zero top means that no entry call is being measured. For an argument above the top, the
  // unsigned subtraction below would wrap to a huge depth.
  if (entry_stack_top_ == 0 || argument > entry_stack_top_) return;
  deepest_stack_ = std::max<uint64_t>(deepest_stack_, entry_stack_top_ - argument);
}

}  // namespace capsule_sim
