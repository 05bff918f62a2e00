// Status and GUID names as firmware engineers read them in logs.
#include "report/names.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pei/foundation_services.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/pei_apriori.h"
#include "records/variable_store.h"

namespace capsule_tool {

using capsule_sim::Field;
using capsule_sim::guid_text;
using capsule_sim::guids_equal;
using capsule_sim::hex32;
using capsule_sim::Service;

namespace {

constexpr std::pair<std::string_view, EFI_STATUS> kStatusNames[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_VOLUME_CORRUPTED", EFI_VOLUME_CORRUPTED},
    {"EFI_VOLUME_FULL", EFI_VOLUME_FULL},
    {"EFI_NO_MEDIA", EFI_NO_MEDIA},
    {"EFI_MEDIA_CHANGED", EFI_MEDIA_CHANGED},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
    {"EFI_NO_RESPONSE", EFI_NO_RESPONSE},
    {"EFI_NO_MAPPING", EFI_NO_MAPPING},
    {"EFI_TIMEOUT", EFI_TIMEOUT},
    {"EFI_NOT_STARTED", EFI_NOT_STARTED},
    {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
    {"EFI_ABORTED", EFI_ABORTED},
    {"EFI_ICMP_ERROR", EFI_ICMP_ERROR},
    {"EFI_TFTP_ERROR", EFI_TFTP_ERROR},
    {"EFI_PROTOCOL_ERROR", EFI_PROTOCOL_ERROR},
    {"EFI_INCOMPATIBLE_VERSION", EFI_INCOMPATIBLE_VERSION},
    {"EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION},
    {"EFI_CRC_ERROR", EFI_CRC_ERROR},
    {"EFI_END_OF_MEDIA", EFI_END_OF_MEDIA},
    {"EFI_END_OF_FILE", EFI_END_OF_FILE},
    {"EFI_INVALID_LANGUAGE", EFI_INVALID_LANGUAGE},
    {"EFI_COMPROMISED_DATA", EFI_COMPROMISED_DATA},
    {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
    {"EFI_WARN_DELETE_FAILURE", EFI_WARN_DELETE_FAILURE},
    {"EFI_WARN_WRITE_FAILURE", EFI_WARN_WRITE_FAILURE},
    {"EFI_WARN_BUFFER_TOO_SMALL", EFI_WARN_BUFFER_TOO_SMALL},
    {"EFI_WARN_STALE_DATA", EFI_WARN_STALE_DATA},
    {"EFI_WARN_FILE_SYSTEM", EFI_WARN_FILE_SYSTEM},
    {"EFI_WARN_RESET_REQUIRED", EFI_WARN_RESET_REQUIRED},
};

constexpr std::pair<Service, std::string_view> kServiceNames[] = {
    {Service::InstallPpi, "InstallPpi"},
    {Service::ReInstallPpi, "ReInstallPpi"},
    {Service::LocatePpi, "LocatePpi"},
    {Service::NotifyPpi, "NotifyPpi"},
    {Service::GetBootMode, "GetBootMode"},
    {Service::SetBootMode, "SetBootMode"},
    {Service::GetHobList, "GetHobList"},
    {Service::CreateHob, "CreateHob"},
    {Service::FfsFindNextVolume, "FfsFindNextVolume"},
    {Service::FfsFindNextFile, "FfsFindNextFile"},
    {Service::FfsFindSectionData, "FfsFindSectionData"},
    {Service::InstallPeiMemory, "InstallPeiMemory"},
    {Service::AllocatePages, "AllocatePages"},
    {Service::AllocatePool, "AllocatePool"},
    {Service::CopyMem, "CopyMem"},
    {Service::SetMem, "SetMem"},
    {Service::ReportStatusCode, "ReportStatusCode"},
    {Service::ResetSystem, "ResetSystem"},
    {Service::CpuIo, "CpuIo"},
    {Service::PciCfg, "PciCfg"},
    {Service::FfsFindFileByName, "FfsFindFileByName"},
    {Service::FfsGetFileInfo, "FfsGetFileInfo"},
    {Service::FfsGetVolumeInfo, "FfsGetVolumeInfo"},
    {Service::RegisterForShadow, "RegisterForShadow"},
    {Service::FindSectionData3, "FindSectionData3"},
    {Service::FfsGetFileInfo2, "FfsGetFileInfo2"},
    {Service::ResetSystem2, "ResetSystem2"},
    {Service::FreePages, "FreePages"},
    {Service::GetVariable, "GetVariable"},
    {Service::GetNextVariableName, "GetNextVariableName"},
};

constexpr std::pair<Field, std::string_view> kFieldNames[] = {
    {Field::PpiList, "PpiList"},
    {Field::OldPpi, "OldPpi"},
    {Field::NewPpi, "NewPpi"},
    {Field::NotifyList, "NotifyList"},
    {Field::Guid, "Guid"},
    {Field::Instance, "Instance"},
    {Field::BootMode, "BootMode"},
    {Field::HobList, "HobList"},
    {Field::Type, "Type"},
    {Field::Length, "Length"},
    {Field::Hob, "Hob"},
    {Field::MemoryType, "MemoryType"},
    {Field::Pages, "Pages"},
    {Field::Memory, "Memory"},
    {Field::Destination, "Destination"},
    {Field::Source, "Source"},
    {Field::Value, "Value"},
    {Field::CallerId, "CallerId"},
    {Field::Data, "Data"},
    {Field::VariableName, "VariableName"},
    {Field::VendorGuid, "VendorGuid"},
    {Field::DataSize, "DataSize"},
    {Field::Size, "Size"},
    {Field::Buffer, "Buffer"},
};

constexpr std::pair<EFI_BOOT_MODE, std::string_view> kBootModeNames[] = {
    {BOOT_WITH_FULL_CONFIGURATION, "BOOT_WITH_FULL_CONFIGURATION"},
    {BOOT_WITH_MINIMAL_CONFIGURATION, "BOOT_WITH_MINIMAL_CONFIGURATION"},
    {BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES"},
    {BOOT_ON_S3_RESUME, "BOOT_ON_S3_RESUME"},
    {BOOT_ON_FLASH_UPDATE, "BOOT_ON_FLASH_UPDATE"},
    {BOOT_IN_RECOVERY_MODE, "BOOT_IN_RECOVERY_MODE"},
};

constexpr std::pair<std::string_view, const EFI_GUID *> kGuidNames[] = {
    {"EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID", &EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID},
    {"EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID", &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID},
    {"EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID", &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID},
    {"EFI_FIRMWARE_FILE_SYSTEM2_GUID", &EFI_FIRMWARE_FILE_SYSTEM2_GUID},
    {"EFI_FIRMWARE_FILE_SYSTEM3_GUID", &EFI_FIRMWARE_FILE_SYSTEM3_GUID},
    {"EFI_SYSTEM_NV_DATA_FV_GUID", &EFI_SYSTEM_NV_DATA_FV_GUID},
    {"EFI_FFS_VOLUME_TOP_FILE_GUID", &EFI_FFS_VOLUME_TOP_FILE_GUID},
    {"EFI_AUTHENTICATED_VARIABLE_GUID", &EFI_AUTHENTICATED_VARIABLE_GUID},
    {"PEI_APRIORI_FILE_NAME_GUID", &PEI_APRIORI_FILE_NAME_GUID},
};

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

std::string_view service_name(Service service) {
  for (const auto &[known, name] : kServiceNames) {
    if (known == service) return name;
  }
  return "?";
}

std::optional<Service> service_from_name(std::string_view name) {
  for (const auto &[service, known] : kServiceNames) {
    if (known == name) return service;
  }
  return std::nullopt;
}

std::string_view field_name(Field field) {
  for (const auto &[known, name] : kFieldNames) {
    if (known == field) return name;
  }
  return "?";
}

std::optional<std::string_view> boot_mode_name(EFI_BOOT_MODE mode) {
  for (const auto &[known, name] : kBootModeNames) {
    if (known == mode) return name;
  }
  return std::nullopt;
}

std::optional<EFI_BOOT_MODE> boot_mode_from_name(std::string_view name) {
  for (const auto &[mode, known] : kBootModeNames) {
    if (known == name) return mode;
  }
  return std::nullopt;
}

std::optional<std::string_view> status_name(EFI_STATUS status) {
  for (const auto &[name, value] : kStatusNames) {
    if (value == status) return name;
  }
  return std::nullopt;
}

std::optional<EFI_STATUS> status_from_name(std::string_view name) {
  for (const auto &[known, value] : kStatusNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

std::string describe_status(EFI_STATUS status) {
  auto name = status_name(status);
  return name ? std::string(*name) + " (" + hex32(status) + ")" : hex32(status);
}

std::optional<EFI_GUID> guid_from_text(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto high = hex_digit(text[i]);
    auto low = hex_digit(text[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes[byte++] = static_cast<uint8_t>(*high << 4 | *low);
    i += 2;
  }
  EFI_GUID guid;
  guid.Data1 = static_cast<UINT32>(bytes[0]) << 24 | static_cast<UINT32>(bytes[1]) << 16 |
               static_cast<UINT32>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<UINT16>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<UINT16>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, &bytes[8], 8);
  return guid;
}

std::string standard_guid_display(const EFI_GUID &guid) {
  for (const auto &[name, known] : kGuidNames) {
    if (guids_equal(guid, *known)) return std::string(name);
  }
  return guid_text(guid);
}

std::string exception_name(uint32_t vector) {
  // The processor's exceptions, by vector, as the Intel SDM names them.
  static constexpr const char *kNames[] = {
      "#DE (divide error)",          "#DB (debug)",
      "NMI (non-maskable interrupt)", "#BP (breakpoint)",
      "#OF (overflow)",              "#BR (bound range exceeded)",
      "#UD (invalid opcode)",        "#NM (device not available)",
      "#DF (double fault)",          "coprocessor segment overrun",
      "#TS (invalid TSS)",           "#NP (segment not present)",
      "#SS (stack-segment fault)",   "#GP (general protection)",
      "#PF (page fault)",            "vector 15 (reserved)",
      "#MF (x87 floating-point error)", "#AC (alignment check)",
      "#MC (machine check)",         "#XM (SIMD floating-point exception)",
      "#VE (virtualization exception)", "#CP (control protection)",
  };
  if (vector < std::size(kNames)) return kNames[vector];
  return "vector " + std::to_string(vector);
}

std::string_view access_name(capsule_sim::FaultAccess access) {
  switch (access) {
    case capsule_sim::FaultAccess::Read:
      return "a read";
    case capsule_sim::FaultAccess::Write:
      return "a write";
    case capsule_sim::FaultAccess::Fetch:
      return "an instruction fetch";
  }
  return "an access";
}

std::string_view bound_name(capsule_sim::Bound bound) {
  switch (bound) {
    case capsule_sim::Bound::CallNesting:
      return "call_nesting";
    case capsule_sim::Bound::ServiceNesting:
      return "service_nesting";
    case capsule_sim::Bound::ServiceFrames:
      return "service_frames";
    case capsule_sim::Bound::ServiceStack:
      return "service_stack";
  }
  return "bound";
}

std::string bound_words(const capsule_sim::BoundReached &reached) {
  std::string limit = std::to_string(reached.limit);
  switch (reached.bound) {
    case capsule_sim::Bound::CallNesting:
      return "calls into the PEIM nested " + limit +
             " deep (its entry and the notifications its service calls fired), the most the Foundation allows";
    case capsule_sim::Bound::ServiceNesting:
      return "services nested " + limit + " deep, each called from a notification of the one before, the most the "
             "Foundation allows";
    case capsule_sim::Bound::ServiceFrames:
      return "a notification called a service with its stack pointer above where the service that fired it was "
             "called, over that service's frames, which the Foundation does not allow";
    case capsule_sim::Bound::ServiceStack:
      return "a service nested under notifications would have found less than " + limit +
             " bytes left of the stack the Foundation runs services on, the least it allows";
  }
  return "a bound of the Foundation";
}

}  // namespace capsule_tool
