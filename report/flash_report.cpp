// Flash records and the dispatch turned into text and JSON, here and nowhere else.
#include "report/flash_report.h"

#include <cstdio>
#include <sstream>

#include "flash/ffs_file_reader.h"
#include "flash/pe_coff_reader.h"
#include "records/dependency.h"
#include "records/ffs.h"
#include "records/firmware_volume.h"
#include "records/variable_store.h"
#include "report/names.h"
#include "scenario/application_names.h"

namespace capsule_tool {
namespace {

using capsule_sim::DispatchTrace;
using capsule_sim::FileInfo;
using capsule_sim::hex;
using capsule_sim::hex32;
using capsule_sim::ImageInfo;
using capsule_sim::PeimDispatch;
using capsule_sim::PeimExecution;
using capsule_sim::PeimOutcome;
using capsule_sim::SectionInfo;
using capsule_sim::VolumeInfo;
using json = nlohmann::ordered_json;

template <typename Table>
std::string name_in(const Table &table, uint8_t value) {
  for (const auto &[known, name] : table) {
    if (known == value) return name;
  }
  return hex(value);
}

constexpr std::pair<uint8_t, const char *> kFileTypes[] = {
    {EFI_FV_FILETYPE_RAW, "EFI_FV_FILETYPE_RAW"},
    {EFI_FV_FILETYPE_FREEFORM, "EFI_FV_FILETYPE_FREEFORM"},
    {EFI_FV_FILETYPE_SECURITY_CORE, "EFI_FV_FILETYPE_SECURITY_CORE"},
    {EFI_FV_FILETYPE_PEI_CORE, "EFI_FV_FILETYPE_PEI_CORE"},
    {EFI_FV_FILETYPE_DXE_CORE, "EFI_FV_FILETYPE_DXE_CORE"},
    {EFI_FV_FILETYPE_PEIM, "EFI_FV_FILETYPE_PEIM"},
    {EFI_FV_FILETYPE_DRIVER, "EFI_FV_FILETYPE_DRIVER"},
    {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER"},
    {EFI_FV_FILETYPE_APPLICATION, "EFI_FV_FILETYPE_APPLICATION"},
    {EFI_FV_FILETYPE_MM, "EFI_FV_FILETYPE_MM"},
    {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE"},
    {EFI_FV_FILETYPE_COMBINED_MM_DXE, "EFI_FV_FILETYPE_COMBINED_MM_DXE"},
    {EFI_FV_FILETYPE_MM_CORE, "EFI_FV_FILETYPE_MM_CORE"},
    {EFI_FV_FILETYPE_MM_STANDALONE, "EFI_FV_FILETYPE_MM_STANDALONE"},
    {EFI_FV_FILETYPE_MM_CORE_STANDALONE, "EFI_FV_FILETYPE_MM_CORE_STANDALONE"},
    {EFI_FV_FILETYPE_FFS_PAD, "EFI_FV_FILETYPE_FFS_PAD"},
};

constexpr std::pair<uint8_t, const char *> kSectionTypes[] = {
    {EFI_SECTION_COMPRESSION, "EFI_SECTION_COMPRESSION"},
    {EFI_SECTION_GUID_DEFINED, "EFI_SECTION_GUID_DEFINED"},
    {EFI_SECTION_DISPOSABLE, "EFI_SECTION_DISPOSABLE"},
    {EFI_SECTION_PE32, "EFI_SECTION_PE32"},
    {EFI_SECTION_PIC, "EFI_SECTION_PIC"},
    {EFI_SECTION_TE, "EFI_SECTION_TE"},
    {EFI_SECTION_DXE_DEPEX, "EFI_SECTION_DXE_DEPEX"},
    {EFI_SECTION_VERSION, "EFI_SECTION_VERSION"},
    {EFI_SECTION_USER_INTERFACE, "EFI_SECTION_USER_INTERFACE"},
    {EFI_SECTION_COMPATIBILITY16, "EFI_SECTION_COMPATIBILITY16"},
    {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "EFI_SECTION_FIRMWARE_VOLUME_IMAGE"},
    {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "EFI_SECTION_FREEFORM_SUBTYPE_GUID"},
    {EFI_SECTION_RAW, "EFI_SECTION_RAW"},
    {EFI_SECTION_PEI_DEPEX, "EFI_SECTION_PEI_DEPEX"},
    {EFI_SECTION_MM_DEPEX, "EFI_SECTION_MM_DEPEX"},
};

constexpr std::pair<uint8_t, const char *> kFileStates[] = {
    {EFI_FILE_HEADER_CONSTRUCTION, "EFI_FILE_HEADER_CONSTRUCTION"},
    {EFI_FILE_HEADER_VALID, "EFI_FILE_HEADER_VALID"},
    {EFI_FILE_DATA_VALID, "EFI_FILE_DATA_VALID"},
    {EFI_FILE_MARKED_FOR_UPDATE, "EFI_FILE_MARKED_FOR_UPDATE"},
    {EFI_FILE_DELETED, "EFI_FILE_DELETED"},
    {EFI_FILE_HEADER_INVALID, "EFI_FILE_HEADER_INVALID"},
};

constexpr std::pair<uint8_t, const char *> kVariableStates[] = {
    {VAR_ADDED, "VAR_ADDED"},
    {VAR_ADDED_IN_DELETED_TRANSITION, "VAR_ADDED & VAR_IN_DELETED_TRANSITION"},
    {VAR_HEADER_VALID_ONLY, "VAR_HEADER_VALID_ONLY"},
    {VAR_ADDED & VAR_DELETED, "VAR_ADDED & VAR_DELETED"},
    {VAR_ADDED & VAR_DELETED & VAR_IN_DELETED_TRANSITION, "VAR_ADDED & VAR_DELETED & VAR_IN_DELETED_TRANSITION"},
};

constexpr std::pair<uint8_t, const char *> kOpcodes[] = {
    {EFI_DEP_BEFORE, "BEFORE"}, {EFI_DEP_AFTER, "AFTER"}, {EFI_DEP_PUSH, "PUSH"}, {EFI_DEP_AND, "AND"},
    {EFI_DEP_OR, "OR"},         {EFI_DEP_NOT, "NOT"},     {EFI_DEP_TRUE, "TRUE"}, {EFI_DEP_FALSE, "FALSE"},
    {EFI_DEP_END, "END"},       {EFI_DEP_SOR, "SOR"},
};

constexpr const char *kRegionNames[] = {"descriptor", "BIOS", "management engine", "network controller",
                                         "platform data"};

// A GUID by the name this project knows it by, and always its text form.
std::string named_guid(const EFI_GUID &guid) {
  std::string name = capsule_tool::guid_display(guid);
  std::string text = capsule_sim::guid_text(guid);
  return name == text ? text : name + " (" + text + ")";
}

std::string quoted(const std::u16string &text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + "\"";
}

// Bytes as read from a file, printable ASCII kept and the rest as \xNN, so that the listing
// stays valid UTF-8 whatever the file holds.
std::string escaped(const std::string &raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out;
}

std::string plain(const std::u16string &text) {
  std::string quoted_text = quoted(text);
  return quoted_text.substr(1, quoted_text.size() - 2);
}

std::string data_text(const std::vector<uint8_t> &data) {
  constexpr size_t kShown = 32;
  std::string out;
  char pair[3];
  for (size_t i = 0; i < data.size() && i < kShown; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
  }
  if (data.size() > kShown) out += "...";
  return out;
}

class Listing {
 public:
  explicit Listing(std::optional<uint64_t> base) : base_(base) {}

  std::string at(uint32_t offset) const {
    return base_ ? "at " + hex32(offset) + " (address " + hex32(*base_ + offset) + ")" : "at " + hex32(offset);
  }

  void volume(const VolumeInfo &volume) {
    line(0) << "EFI_FIRMWARE_VOLUME_HEADER " << at(volume.offset)
            << ": FileSystemGuid=" << named_guid(volume.file_system) << ", FvLength=" << hex(volume.length)
            << ", Attributes=" << hex32(volume.attributes)
            << ((volume.attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? " (erase polarity 1)" : " (erase polarity 0)")
            << ", HeaderLength=" << hex(volume.header_length) << ", BlockMap=" << volume.blocks << " x "
            << hex(volume.block_size);
    if (volume.name) out_ << ", FvName=" << named_guid(*volume.name);
    out_ << "\n";
    if (volume.store) store(*volume.store, 1);
    for (const FileInfo &entry : volume.files) file(entry, 1);
  }

  void descriptor(const capsule_sim::DescriptorInfo &descriptor, std::optional<uint64_t> base) {
    line(0) << "Flash descriptor: Signature=0x0FF0A55A at " << hex32(descriptor.signature_offset)
            << ", FLMAP0=" << hex32(descriptor.flmap0) << " (FRBA=" << hex(descriptor.region_section)
            << ", NR=" << descriptor.region_count << "); the BIOS region ends at 4 GiB\n";
    for (const capsule_sim::RegionInfo &region : descriptor.regions) {
      line(1) << "FLREG" << region.index << "=" << hex32(region.register_value) << ": region " << region.index << " ("
              << kRegionNames[region.index] << ")";
      if (region.in_use) {
        out_ << " at " << hex32(region.offset) << ", " << hex(region.size) << " bytes";
        if (base && region.index == 1) {
          out_ << ", at " << hex32(*base + region.offset) << " to " << hex32(*base + region.offset + region.size - 1);
        }
      } else {
        out_ << ", not in use";
      }
      out_ << "\n";
    }
  }

  void store(const capsule_sim::StoreInfo &store, int depth) {
    line(depth) << "VARIABLE_STORE_HEADER " << at(store.offset)
                << ": Signature=EFI_AUTHENTICATED_VARIABLE_GUID, Size=" << hex(store.size)
                << ", Format=0x5A, State=0xFE; " << store.variables.size()
                << (store.variables.size() == 1 ? " variable\n" : " variables\n");
    for (const capsule_sim::VariableInfo &variable : store.variables) {
      line(depth + 1) << "AUTHENTICATED_VARIABLE_HEADER " << at(variable.offset) << ": Name=" << quoted(variable.name)
                      << ", VendorGuid=" << named_guid(variable.vendor) << ", Attributes=" << hex32(variable.attributes)
                      << ", State=" << hex(variable.state) << " (" << name_in(kVariableStates, variable.state)
                      << (variable.live ? ", the copy a read finds" : ", not read")
                      << "), DataSize=" << hex(variable.data.size()) << ", Data=" << data_text(variable.data) << "\n";
    }
    if (store.stopped) {
      line(depth + 1) << "the walk stops " << at(store.stopped->Offset) << ": "
                      << FlashProblemText(store.stopped->Problem) << "\n";
    }
  }

  void file(const FileInfo &file, int depth) {
    line(depth) << "EFI_FFS_FILE_HEADER " << at(file.offset) << ": Name=" << named_guid(file.name)
                << ", Type=" << file_type_name(file.type) << ", Attributes=" << hex(file.attributes)
                << ", Size=" << hex(file.size) << ", State=" << hex(file.state) << " ("
                << name_in(kFileStates, HighestFileState(file.state_bits)) << (file.live ? "" : ", not in use")
                << ")\n";
    for (const SectionInfo &entry : file.sections) section(entry, depth + 1);
    if (!file.a_priori.empty()) {
      line(depth + 1) << "the a priori list:";
      for (const EFI_GUID &name : file.a_priori) out_ << " " << named_guid(name);
      out_ << "\n";
    }
  }

  void section(const SectionInfo &section, int depth) {
    line(depth) << section_type_name(section.type) << " " << at(section.offset) << ", " << hex(section.size)
                << " bytes";
    switch (section.type) {
      case EFI_SECTION_PEI_DEPEX:
        out_ << ": " << expression_text(section.dependency);
        break;
      case EFI_SECTION_USER_INTERFACE:
        out_ << ": " << quoted(section.text);
        break;
      case EFI_SECTION_VERSION:
        out_ << ": BuildNumber=" << section.build_number << ", " << quoted(section.text);
        break;
      default:
        break;
    }
    out_ << "\n";
    if (section.image) image(*section.image, depth + 1);
  }

  void image(const ImageInfo &image, int depth) {
    if (image.te) {
      line(depth) << "EFI_TE_IMAGE_HEADER " << at(image.offset) << ": Machine=" << hex(image.machine)
                  << (image.machine == IMAGE_FILE_MACHINE_I386 ? " (IA32)" : "")
                  << ", NumberOfSections=" << image.sections.size() << ", Subsystem=" << hex(image.subsystem)
                  << ", StrippedSize=" << hex(image.stripped_size)
                  << ", AddressOfEntryPoint=" << hex(image.address_of_entry_point)
                  << ", BaseOfCode=" << hex(image.base_of_code) << ", ImageBase=" << hex32(image.image_base) << "\n";
    } else {
      line(depth) << "EFI_IMAGE_NT_HEADERS32 " << at(image.header_offset) << ": Machine=" << hex(image.machine)
                  << ", NumberOfSections=" << image.sections.size() << ", Subsystem=" << hex(image.subsystem)
                  << ", AddressOfEntryPoint=" << hex(image.address_of_entry_point)
                  << ", ImageBase=" << hex32(image.image_base) << ", SizeOfImage=" << hex(image.size_of_image) << "\n";
    }
    line(depth + 1) << "DataDirectory[BASERELOC]: VirtualAddress=" << hex(image.relocations.VirtualAddress)
                    << ", Size=" << hex(image.relocations.Size) << " (" << image.relocation_count
                    << " HIGHLOW fixups); DataDirectory[DEBUG]: VirtualAddress=" << hex(image.debug.VirtualAddress)
                    << ", Size=" << hex(image.debug.Size) << "\n";
    for (const capsule_sim::ImageSectionInfo &section : image.sections) {
      line(depth + 1) << "section " << escaped(section.name) << ": VirtualAddress=" << hex(section.virtual_address)
                      << ", VirtualSize=" << hex(section.virtual_size) << ", SizeOfRawData=" << hex(section.raw_size)
                      << ", Characteristics=" << hex32(section.characteristics) << ", raw data "
                      << at(section.raw_offset) << "\n";
    }
    if (image.te && base_) in_place(image, depth + 1);
  }

  std::string text() const { return out_.str(); }
  std::ostringstream &line(int depth) {
    out_ << std::string(2 * static_cast<size_t>(depth), ' ');
    return out_;
  }

 private:
  void in_place(const ImageInfo &image, int depth) {
    uint64_t header = *base_ + image.offset;
    uint64_t needed = TeImageBaseFor(header, image.stripped_size);
    line(depth);
    if (image.sections_in_place && image.image_base == needed) {
      out_ << "runs in place where it lies: rebased for its header at " << hex32(header) << "\n";
    } else if (!image.sections_in_place) {
      out_ << "cannot run in place: its sections do not lie in the file as in memory\n";
    } else {
      out_ << "cannot run in place where it lies: ImageBase " << hex32(image.image_base) << ", but its header at "
           << hex32(header) << " needs ImageBase " << hex32(needed) << "\n";
    }
  }

  std::optional<uint64_t> base_;
  std::ostringstream out_;
};

const FileInfo &file_of(const DispatchTrace &dispatch, const PeimDispatch &peim) {
  return dispatch.contents.volumes[peim.volume].files[peim.file];
}

// Whether a PEIM's TE image can run where it lies in flash: its base against its header's place.
enum class InPlace { NoImage, Runs, NotRebased, SectionsMoved };

InPlace in_place_of(const DispatchTrace &dispatch, const FileInfo &file) {
  const SectionInfo *te = file.section(EFI_SECTION_TE);
  if (te == nullptr || !te->image) return InPlace::NoImage;
  const ImageInfo &image = *te->image;
  if (!image.sections_in_place) return InPlace::SectionsMoved;
  uint64_t header = dispatch.base + image.offset;
  return image.image_base == TeImageBaseFor(header, image.stripped_size) ? InPlace::Runs : InPlace::NotRebased;
}

// The verdict shown before a PEIM's run, whatever the run does with it.
std::string in_place_text(const DispatchTrace &dispatch, const FileInfo &file) {
  const SectionInfo *te = file.section(EFI_SECTION_TE);
  switch (in_place_of(dispatch, file)) {
    case InPlace::NoImage:
      return "no TE image";
    case InPlace::Runs:
      return "TE image at " + hex32(dispatch.base + te->image->offset) + ", ImageBase " +
             hex32(te->image->image_base) + ": runs in place where it lies";
    case InPlace::NotRebased: {
      uint64_t header = dispatch.base + te->image->offset;
      return "TE image at " + hex32(header) + ", ImageBase " + hex32(te->image->image_base) +
             ": cannot run in place where it lies, which needs ImageBase " +
             hex32(TeImageBaseFor(header, te->image->stripped_size));
    }
    case InPlace::SectionsMoved:
      return "TE image at " + hex32(dispatch.base + te->image->offset) +
             ": cannot run in place: its sections do not lie in the file as in memory";
  }
  return "";
}

json in_place_json(const DispatchTrace &dispatch, const FileInfo &file) {
  switch (in_place_of(dispatch, file)) {
    case InPlace::NoImage:
      return nullptr;
    case InPlace::Runs:
      return "runs";
    case InPlace::NotRebased:
      return "not_rebased";
    case InPlace::SectionsMoved:
      return "sections_moved";
  }
  return nullptr;
}

std::string ui_name(const FileInfo &file) {
  const SectionInfo *ui = file.section(EFI_SECTION_USER_INTERFACE);
  return ui == nullptr ? "" : plain(ui->text);
}

const char *execution_name(PeimExecution execution) {
  switch (execution) {
    case PeimExecution::Registered:
      return "registered";
    case PeimExecution::InPlace:
      return "in_place";
    case PeimExecution::Relocated:
      return "relocated";
  }
  return "?";
}

const char *outcome_name(PeimOutcome outcome) {
  switch (outcome) {
    case PeimOutcome::Ran:
      return "ran";
    case PeimOutcome::NeverSatisfied:
      return "never_satisfied";
    case PeimOutcome::NoEntry:
      return "no_entry";
    case PeimOutcome::NoImage:
      return "no_image";
    case PeimOutcome::NotIa32:
      return "not_ia32";
    case PeimOutcome::NotRebased:
      return "not_rebased";
    case PeimOutcome::Stopped:
      return "stopped";
  }
  return "?";
}

std::string absent_text(const PeimDispatch &peim) {
  std::string text;
  for (const EFI_GUID &guid : peim.absent) text += (text.empty() ? "" : ", ") + capsule_tool::guid_display(guid);
  return text;
}

// Why a PEIM did not run, as the rest of a sentence about it.
std::string not_run_text(const DispatchTrace &dispatch, const PeimDispatch &peim) {
  switch (peim.outcome) {
    case PeimOutcome::NeverSatisfied:
      return "its dependency expression " + expression_text(*peim.expression) + " never held" +
             (peim.absent.empty() ? "" : " (not installed: " + absent_text(peim) + ")");
    case PeimOutcome::NoEntry:
      return "no host entry is registered for its file GUID (an IA32 image runs only in the 32-bit build)";
    case PeimOutcome::NoImage:
      return "it holds no TE image to run";
    case PeimOutcome::NotIa32: {
      const SectionInfo *te = file_of(dispatch, peim).section(EFI_SECTION_TE);
      return "its TE image is for machine " + hex(te->image->machine) + ", not IA32 (0x14C)";
    }
    case PeimOutcome::NotRebased: {
      const SectionInfo *te = file_of(dispatch, peim).section(EFI_SECTION_TE);
      // Its base may be right: then what stops it is where its sections lie.
      if (!te->image->sections_in_place) {
        return "its TE image, at " + hex32(dispatch.base + te->image->offset) +
               ", cannot run in place: its sections do not lie in the file as in memory (a section's VirtualAddress "
               "differs from where its data lies, or it needs more memory than its data)";
      }
      return "its TE image, at " + hex32(dispatch.base + te->image->offset) + ", has ImageBase " +
             hex32(te->image->image_base) + " but needs " + hex32(*peim.needed_base) +
             " to run in place there: it was not rebased for where it lies (is --flash-base right?)";
    }
    case PeimOutcome::Stopped:
      return "the dispatch ended at an earlier PEIM's fault or stop";
    case PeimOutcome::Ran:
      break;
  }
  return "";
}

std::string run_text(const capsule_sim::PeimRun &run) {
  std::string text = "ran in pass " + std::to_string(run.pass) + ", ";
  switch (run.execution) {
    case PeimExecution::Registered:
      text += "by its file GUID, to the host entry registered for it";
      break;
    case PeimExecution::InPlace:
      text +=
          "in place from read-only flash: TE image at " + hex32(*run.image_address) + ", entry " + hex32(*run.entry);
      break;
    case PeimExecution::Relocated:
      text += "relocated into RAM: TE image copied to " + hex32(*run.image_address) + " (ImageBase " +
              hex32(*run.image_base) + "), entry " + hex32(*run.entry);
      break;
  }
  if (run.result.fault && run.result.bound) {
    return text + "; faulted at " + hex32(*run.result.fault) + ", at a bound: " + bound_words(*run.result.bound);
  }
  if (run.result.fault) return text + "; faulted at " + hex32(*run.result.fault);
  if (!run.result.status) {
    return text + "; " + std::to_string(run.record.calls.size()) + " service calls, then stopped before it returned";
  }
  return text + "; " + std::to_string(run.record.calls.size()) + " service calls, returned " +
         capsule_tool::describe_status(*run.result.status);
}

json hex_or_null(const std::optional<uint64_t> &value) { return value ? json(hex32(*value)) : json(nullptr); }

json peim_json(const DispatchTrace &dispatch, const PeimDispatch &peim) {
  const FileInfo &file = file_of(dispatch, peim);
  json absent = json::array();
  for (const EFI_GUID &guid : peim.absent) absent.push_back(capsule_sim::guid_text(guid));
  std::string ui = ui_name(file);
  json out = {{"name", capsule_sim::guid_text(peim.name)},
              {"ui_name", ui.empty() ? json(nullptr) : json(ui)},
              {"address", hex32(peim.address)},
              {"expression", expression_json(peim.expression)},
              {"satisfied", peim.satisfied},
              {"absent", absent},
              {"a_priori", peim.a_priori},
              {"outcome", outcome_name(peim.outcome)},
              {"needed_base", hex_or_null(peim.needed_base)},
              {"in_place", in_place_json(dispatch, file)}};
  const std::optional<capsule_sim::PeimRun> &run = peim.run;
  out["pass"] = run ? json(run->pass) : json(nullptr);
  out["image_address"] = run ? hex_or_null(run->image_address) : json(nullptr);
  out["image_base"] = run ? hex_or_null(run->image_base) : json(nullptr);
  out["entry"] = run ? hex_or_null(run->entry) : json(nullptr);
  out["calls"] = run ? json(run->record.calls.size()) : json(nullptr);
  out["status"] = run && run->result.status ? json(hex32(*run->result.status)) : json(nullptr);
  out["fault"] = run ? hex_or_null(run->result.fault) : json(nullptr);
  out["bound"] = run && run->result.bound ? json(std::string(bound_name(run->result.bound->bound))) : json(nullptr);
  return out;
}

}  // namespace

std::string file_type_name(uint8_t type) { return name_in(kFileTypes, type); }
std::string file_state_name(uint8_t state_bits) { return name_in(kFileStates, HighestFileState(state_bits)); }
std::string variable_state_name(uint8_t state) { return name_in(kVariableStates, state); }
std::string region_name(uint32_t index) { return index < std::size(kRegionNames) ? kRegionNames[index] : hex(index); }

json expression_json(const std::optional<std::vector<capsule_sim::DependencyOp>> &expression) {
  if (!expression) return nullptr;
  json ops = json::array();
  for (const capsule_sim::DependencyOp &op : *expression) {
    std::string text = name_in(kOpcodes, op.opcode);
    if (op.opcode == EFI_DEP_PUSH) text += " " + capsule_sim::guid_text(op.guid);
    ops.push_back(text);
  }
  return ops;
}
std::string section_type_name(uint8_t type) { return name_in(kSectionTypes, type); }

std::string expression_text(const std::vector<capsule_sim::DependencyOp> &expression) {
  std::string text;
  for (const capsule_sim::DependencyOp &op : expression) {
    if (!text.empty()) text += " ";
    text += name_in(kOpcodes, op.opcode);
    if (op.opcode == EFI_DEP_PUSH) text += " " + capsule_tool::guid_display(op.guid);
  }
  return text;
}

std::string inspect_text(const capsule_sim::FlashContents &contents, std::optional<uint64_t> base) {
  Listing listing(contents.kind == capsule_sim::FlashKind::Image ? base : std::nullopt);
  switch (contents.kind) {
    case capsule_sim::FlashKind::Image:
      listing.line(0) << "Flash image of " << hex(contents.size) << " bytes, " << contents.volumes.size()
                      << (contents.volumes.size() == 1 ? " firmware volume" : " firmware volumes");
      if (base) listing.line(0) << ", at " << hex32(*base) << " to " << hex32(*base + contents.size - 1);
      listing.line(0) << " (offsets in the file)\n";
      if (contents.descriptor) listing.descriptor(*contents.descriptor, base);
      for (const capsule_sim::FlashNote &note : contents.notes) listing.line(0) << "note: " << note.text << "\n";
      for (const VolumeInfo &volume : contents.volumes) listing.volume(volume);
      break;
    case capsule_sim::FlashKind::FfsFile:
      listing.line(0) << "FFS file of " << hex(contents.size) << " bytes\n";
      listing.file(*contents.file, 0);
      break;
    case capsule_sim::FlashKind::TeImage:
    case capsule_sim::FlashKind::Pe32Image:
      listing.line(0) << (contents.image->te ? "TE image of " : "PE32 image of ") << hex(contents.size) << " bytes\n";
      listing.image(*contents.image, 0);
      break;
    case capsule_sim::FlashKind::VariableStore:
      listing.line(0) << "Variable store of " << hex(contents.size) << " bytes\n";
      listing.store(*contents.store, 0);
      break;
  }
  return listing.text();
}

std::string dispatch_text(const DispatchTrace &dispatch, const std::string &flash_name) {
  std::ostringstream out;
  const char *how = dispatch.execution == PeimExecution::Registered ? "each PEIM by its file GUID, to a host entry"
                    : dispatch.execution == PeimExecution::InPlace  ? "each TE image in place from read-only flash"
                                                                    : "each TE image relocated into RAM";
  out << "Dispatch from flash image " << flash_name << " at " << hex32(dispatch.base) << " ("
      << hex(dispatch.contents.size) << " bytes), " << how << ":\n";
  for (const capsule_sim::FlashNote &note : dispatch.contents.notes) out << "  note: " << note.text << "\n";
  for (size_t v = 0; v < dispatch.contents.volumes.size(); ++v) {
    const VolumeInfo &volume = dispatch.contents.volumes[v];
    uint64_t address = dispatch.base + volume.offset;
    out << "  volume at " << hex32(address) << ", " << hex(volume.length) << " bytes, "
        << named_guid(volume.file_system);
    if (dispatch.in_read_only_flash(address)) out << ", mapped read-only";
    if (volume.store) {
      size_t count = volume.store->variables.size();
      out << ": a variable store of " << count << (count == 1 ? " variable" : " variables");
    }
    out << "\n";
    for (size_t f = 0; f < volume.files.size(); ++f) {
      const FileInfo &file = volume.files[f];
      std::string ui = ui_name(file);
      out << "    " << hex32(dispatch.base + file.offset) << "  " << file_type_name(file.type) << " "
          << (ui.empty() ? named_guid(file.name) : ui + " (" + capsule_sim::guid_text(file.name) + ")") << ", "
          << hex(file.size) << " bytes" << (file.live ? "" : ", not in use") << "\n";
      for (const PeimDispatch &peim : dispatch.peims) {
        if (peim.volume != v || peim.file != f) continue;
        std::string verdict = peim.satisfied ? " (holds)" : " (does not hold)";
        out << "      dependency: "
            << (peim.expression ? expression_text(*peim.expression) + verdict
                                : std::string("none, so always dispatchable"))
            << (peim.a_priori ? "; named by the a priori file" : "") << "\n";
        out << "      in place: " << in_place_text(dispatch, file) << "\n";
        out << "      "
            << (peim.run ? run_text(*peim.run) : "not dispatched: " + not_run_text(dispatch, peim))
            << "\n";
      }
    }
  }
  size_t not_run = dispatch.peims.size() - dispatch.order.size();
  out << "  " << dispatch.passes << (dispatch.passes == 1 ? " pass" : " passes") << "; " << dispatch.order.size()
      << (dispatch.order.size() == 1 ? " PEIM ran, " : " PEIMs ran, ") << not_run << " not dispatched\n\n";
  return out.str();
}

json dispatch_json(const DispatchTrace &dispatch) {
  json read_only = json::array();
  for (const auto &[address, length] : dispatch.read_only) {
    read_only.push_back({{"address", hex32(address)}, {"length", hex32(length)}});
  }
  json volumes = json::array();
  for (const VolumeInfo &volume : dispatch.contents.volumes) {
    json files = json::array();
    for (const FileInfo &file : volume.files) {
      files.push_back({{"address", hex32(dispatch.base + file.offset)},
                       {"name", capsule_sim::guid_text(file.name)},
                       {"type", hex32(file.type)},
                       {"size", hex32(file.size)},
                       {"live", file.live}});
    }
    volumes.push_back({{"address", hex32(dispatch.base + volume.offset)},
                       {"length", hex32(volume.length)},
                       {"file_system", capsule_sim::guid_text(volume.file_system)},
                       {"files", files}});
  }
  json a_priori = json::array();
  for (const EFI_GUID &name : dispatch.a_priori) a_priori.push_back(capsule_sim::guid_text(name));
  json peims = json::array();
  for (const PeimDispatch &peim : dispatch.peims) peims.push_back(peim_json(dispatch, peim));
  json order = json::array();
  for (size_t index : dispatch.order) order.push_back(capsule_sim::guid_text(dispatch.peims[index].name));
  json notes = json::array();
  for (const capsule_sim::FlashNote &note : dispatch.contents.notes) {
    notes.push_back({{"offset", hex32(note.offset)}, {"length", hex32(note.length)}, {"text", note.text}});
  }
  return {{"flash_base", hex32(dispatch.base)},
          {"flash_size", hex32(dispatch.contents.size)},
          {"notes", notes},
          {"execution", execution_name(dispatch.execution)},
          {"read_only", read_only},
          {"volumes", volumes},
          {"a_priori", a_priori},
          {"peims", peims},
          {"order", order},
          {"passes", dispatch.passes}};
}

std::optional<std::string> dispatch_reason(const DispatchTrace &dispatch, const EFI_GUID &name) {
  const PeimDispatch *peim = dispatch.find(name);
  if (peim == nullptr) return std::nullopt;
  if (!peim->run) return "the module was never dispatched: " + not_run_text(dispatch, *peim);
  const std::optional<uint64_t> &fault = peim->run->result.fault;
  if (fault && dispatch.in_read_only_flash(*fault)) {
    return "the module wrote to flash at " + hex32(*fault) + ", which is mapped read-only";
  }
  return std::nullopt;
}

}  // namespace capsule_tool
