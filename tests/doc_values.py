#!/usr/bin/env python3
"""Checks that the integration and operating-system pages give every value of the module's
contract, and that each value the code defines is the one the code holds; that every link
between the documents leads to a page and a heading that are there; and that the README stays
short.

    doc_values.py [ROOT]

Each value is read from the code where the code defines it (a GUID from its initializer, a
constant from its definition), turned into the form the pages write, and looked for in the
page that must give it. A value changed in the code and not in the page, or left out of the
page, fails with the page, the value and where the code defines it.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as text:
        return text.read()


def guid(path, name):
    """The text form of a GUID constant, from its {Data1, Data2, Data3, {Data4...}} initializer."""
    match = re.search(re.escape(name) + r"\s*=\s*\{\s*([^;]*)\};", source(path))
    if not match:
        raise SystemExit(f"doc_values: {path}: no GUID {name}")
    numbers = [int(value, 16) for value in re.findall(r"0x([0-9A-Fa-f]+)", match.group(1))]
    if len(numbers) != 11:
        raise SystemExit(f"doc_values: {path}: {name} is not a GUID initializer")
    d1, d2, d3, *d4 = numbers
    return f"{d1:08X}-{d2:04X}-{d3:04X}-{d4[0]:02X}{d4[1]:02X}-" + "".join(f"{b:02X}" for b in d4[2:])


def constant(path, name):
    match = re.search(re.escape(name) + r"\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;", source(path))
    if not match:
        raise SystemExit(f"doc_values: {path}: no constant {name}")
    return int(match.group(1), 0)


def hex32(value):
    return f"0x{value:08X}"


def code_text(path, text):
    """A piece of declaration that must stand in the code as the page quotes it."""
    flat = " ".join(source(path).split())
    if " ".join(text.split()) not in flat:
        raise SystemExit(f"doc_values: {path}: no longer declares `{text}`")
    return text


def c_macro(path, directive, name):
    """A macro's name, once the C header tests or defines it as the page says."""
    if not re.search(r"^" + re.escape(directive) + r"\s+" + re.escape(name) + r"\b", source(path), flags=re.M):
        raise SystemExit(f"doc_values: {path}: no longer has `{directive} {name}`")
    return name


# The README is what the project is, its two commands, a tour and links; the rest is in docs/.
README_MOST_LINES = 200

INTEGRATING = "docs/integrating.md"
OPERATING_SYSTEM = "docs/operating-system.md"
C_HEADER = "pei/capsule_handoff_c.h"
HOST_SAMPLE = "docs/samples/host-test/handoff_host_test.cpp"

status_type = constant("records/status_code.h", "EFI_ERROR_CODE") | constant("records/status_code.h", "EFI_ERROR_MAJOR")
status_value = constant("records/status_code.h", "EFI_SOFTWARE_PEI_MODULE") | constant(
    "records/status_code.h", "EFI_SW_PEIM_EC_INVALID_CAPSULE_DESCRIPTOR")
variable_attributes = (constant("records/variable_store.h", "EFI_VARIABLE_NON_VOLATILE")
                       | constant("records/variable_store.h", "EFI_VARIABLE_BOOTSERVICE_ACCESS")
                       | constant("records/variable_store.h", "EFI_VARIABLE_RUNTIME_ACCESS"))

# (page, what, the text the page must hold)
VALUES = [
    (INTEGRATING, "the file GUID", guid("records/capsule_handoff_file.h", "gCapsuleHandoffPeiFileGuid")),
    (INTEGRATING, "the file type", "EFI_FV_FILETYPE_PEIM` (0x%02X)" % constant("records/ffs.h", "EFI_FV_FILETYPE_PEIM")),
    (INTEGRATING, "the dependency section", "EFI_SECTION_PEI_DEPEX"),
    (INTEGRATING, "the TE section", "EFI_SECTION_TE"),
    (INTEGRATING, "the user-interface section", 'EFI_SECTION_USER_INTERFACE` "CapsuleHandoffPei"'),
    (INTEGRATING, "the version section", "EFI_SECTION_VERSION"),
    (INTEGRATING, "the dependency expression", "PUSH EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID`, `END`"),
    (INTEGRATING, "the memory-discovered PPI's GUID",
     guid("records/dependency.h", "EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID")),
    (INTEGRATING, "why the expression is the memory-discovered PPI", "must not run before permanent memory"),
    (INTEGRATING, "the TE base rule", "F + 40 − `StrippedSize`"),
    (INTEGRATING, "the TE header's size in the base rule", "(40 is the size of the TE header)"
     if "sizeof(EFI_TE_IMAGE_HEADER) == 40" in source("records/pe_image.h") else "the TE header's size changed"),
    (INTEGRATING, "the section alignment", "a multiple of 32"),
    (INTEGRATING, "the read-only variable PPI's GUID",
     guid("records/guid.h", "EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID")),
    (INTEGRATING, "the later read-only variable PPI", "EFI_PEI_READ_ONLY_VARIABLE2_PPI"),
    (INTEGRATING, "the later read-only variable PPI's GUID",
     guid("records/guid.h", "EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID")),
    (INTEGRATING, "what a platform with only the later PPI must add", "adds the variable shim"),
    (INTEGRATING, "the variable shim's file name GUID",
     guid("records/variable_shim_file.h", "gVariableShimPeiFileGuid")),
    (INTEGRATING, "where the variable shim goes", "**ahead of the module's file**"),
    (INTEGRATING, "that the module installs no PPI", "The module itself installs no PPI"),
    (INTEGRATING, "the hand-off PPI's GUID", guid("records/guid.h", "gPeiCapsuleHandoffPpiGuid")),
    (INTEGRATING, "the hand-off PPI's interface record", code_text(
        "pei/capsule_handoff_ppi.h", "PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE HandleCapsule;")),
    (INTEGRATING, "the prototype of HandleCapsule", code_text(
        "pei/capsule_handoff_ppi.h",
        "(EFIAPI *PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE)(const EFI_PEI_SERVICES **PeiServices,")),
    (INTEGRATING, "HandleCapsule's second argument", code_text("pei/capsule_handoff_ppi.h", "UINT32 CapsuleBase);")),
    (INTEGRATING, "the C header", "`%s`" % C_HEADER),
    (INTEGRATING, "how the outside sample installs its hand-off PPI", code_text(
        HOST_SAMPLE, "auto *ppi = static_cast<PEI_CAPSULE_HANDOFF_PPI *>(platform.interface_bytes(sizeof(PEI_CAPSULE_HANDOFF_PPI)));")),
    (INTEGRATING, "how the outside sample publishes its function", code_text(
        HOST_SAMPLE, "platform.publish(reinterpret_cast<const void *>(TakeCapsule));")),
    (INTEGRATING, "how the outside sample installs the PPI", code_text(
        HOST_SAMPLE, "platform.table().InstallPpi(platform.services(), descriptor);")),
    (INTEGRATING, "the package's name", code_text("docs/samples/host-test/CMakeLists.txt",
                                                 "find_package(CapsuleHandoff 1.0 CONFIG REQUIRED)")),
    (INTEGRATING, "the C header's declaration of the PPI", "} PEI_CAPSULE_HANDOFF_PPI;" if code_text(
        C_HEADER, "typedef struct { PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE HandleCapsule; } PEI_CAPSULE_HANDOFF_PPI;") else ""),
    (INTEGRATING, "the C header's function type", code_text(
        C_HEADER, "typedef EFI_STATUS(EFIAPI *PEI_CAPSULE_HANDOFF_HANDLE_CAPSULE)(const EFI_PEI_SERVICES **PeiServices,")),
    (INTEGRATING, "the C header's switch", "`%s`" % c_macro(C_HEADER, "#ifndef", "CAPSULE_HANDOFF_PLATFORM_BASE_TYPES")),
] + [(INTEGRATING, f"the C header's {name}", "`%s`" % c_macro(C_HEADER, "#define", name))
     for name in ("PEI_CAPSULE_HANDOFF_PPI_GUID", "CAPSULE_HANDOFF_VARIABLE_NAME", "CAPSULE_HANDOFF_VARIABLE_VENDOR_GUID",
                  "CAPSULE_HANDOFF_VARIABLE_SIZE", "CAPSULE_HANDOFF_STATUS_CODE_TYPE",
                  "CAPSULE_HANDOFF_STATUS_CODE_VALUE", "CAPSULE_HANDOFF_PEI_FILE_GUID")] + [
    (INTEGRATING, "the calling convention", "the C convention (cdecl)"
     if "__attribute__((cdecl))" in source("records/base_types.h") else "EFIAPI is no longer cdecl"),
    (INTEGRATING, "the boot mode on a refusal", "`BOOT_ASSUMING_NO_CONFIGURATION_CHANGES` (0x%02X)"
     % constant("records/boot_mode.h", "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES")),
    (INTEGRATING, "the boot mode it acts in", "`BOOT_ON_FLASH_UPDATE` (0x%02X)"
     % constant("records/boot_mode.h", "BOOT_ON_FLASH_UPDATE")),
    (INTEGRATING, "the memory type of the pages", "`EfiRuntimeServicesData` (6)"
     if "EfiRuntimeServicesData == 6" in source("records/boot_mode.h") else "the memory type changed"),
    (INTEGRATING, "the capsule HOB's type", "HOB type 0x%04X" % constant("records/hob.h", "EFI_HOB_TYPE_UEFI_CAPSULE")),
    (INTEGRATING, "the capsule HOB's length", "`HobLength` 24 (0x18)"
     if "sizeof(CAPSULE_VOLUME_HOB) == 24" in source("records/hob.h") else "the capsule HOB's size changed"),
    (INTEGRATING, "the status code's type", hex32(status_type)),
    (INTEGRATING, "the status code's value", hex32(status_value)),
    (INTEGRATING, "the status code's caller GUID", guid("records/guid.h", "EFI_CAPSULE_VENDOR_GUID")),
    (INTEGRATING, "the stack", "## Size and stack"),
    (OPERATING_SYSTEM, "the UpdateCapsule runtime service", "`UpdateCapsule` runtime service"),
    (OPERATING_SYSTEM, "one capsule in one contiguous block", "one capsule in one physically contiguous data block"),
    (OPERATING_SYSTEM, "the variable's name", '"CapsuleUpdateData"'),
    (OPERATING_SYSTEM, "the variable's vendor GUID", guid("records/guid.h", "EFI_CAPSULE_VENDOR_GUID")),
    (OPERATING_SYSTEM, "the variable's size", "| size | 8 bytes |"),
    (OPERATING_SYSTEM, "the variable's attributes",
     "non-volatile, boot-service access and runtime access (`EFI_VARIABLE_NON_VOLATILE` \\| "
     "`EFI_VARIABLE_BOOTSERVICE_ACCESS` \\| `EFI_VARIABLE_RUNTIME_ACCESS`, %s)" % hex32(variable_attributes)),
    (OPERATING_SYSTEM, "the required flag", "`CAPSULE_FLAGS_PERSIST_ACROSS_RESET` (%s)"
     % hex32(constant("records/capsule.h", "CAPSULE_FLAGS_PERSIST_ACROSS_RESET"))),
    (OPERATING_SYSTEM, "the flag another kind requires", "`CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE` (%s)"
     % hex32(constant("records/capsule.h", "CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE"))),
    (OPERATING_SYSTEM, "the refused initiate-reset combination", "`CAPSULE_FLAGS_INITIATE_RESET`, %s, without it"
     % hex32(constant("records/capsule.h", "CAPSULE_FLAGS_INITIATE_RESET"))),
    (OPERATING_SYSTEM, "the capsule kind handed over", guid("records/guid.h", "EFI_CAPSULE_GUID")),
    (OPERATING_SYSTEM, "addresses through their low 32 bits", "Addresses are followed through their low 32 bits"),
    (OPERATING_SYSTEM, "a zero pointer ends the list", "A zero pointer ends the list, whatever its `Length`"),
    (OPERATING_SYSTEM, "the flash-update boot mode", "`BOOT_ON_FLASH_UPDATE`\n(0x%02X)"
     % constant("records/boot_mode.h", "BOOT_ON_FLASH_UPDATE")),
    (OPERATING_SYSTEM, "checking a capsule file with the simulator", "build/capsule-handoff-sim --capsule"),
]


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading, GitHub's way."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def broken_links():
    """Every link of README.md and docs/ to a document or a heading that is not there."""
    paths = ["README.md"] + sorted("docs/" + name for name in os.listdir(os.path.join(ROOT, "docs"))
                                   if name.endswith(".md"))
    prose = {path: re.sub(r"```.*?```", "", source(path), flags=re.S) for path in paths}
    anchors = {path: {heading_anchor(h) for h in re.findall(r"^#+ (.*)$", text, flags=re.M)}
               for path, text in prose.items()}
    broken = []
    for path, text in prose.items():
        for link in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", link):
                continue
            target, _, anchor = link.partition("#")
            target = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
            if target not in anchors and not os.path.exists(os.path.join(ROOT, target)):
                broken.append(f"{path}: the link {link} leads to no file")
            elif anchor and anchor not in anchors.get(target, set()):
                broken.append(f"{path}: the link {link} leads to no heading of {target}")
    return broken


def main():
    pages, missing = {}, 0
    for page, what, text in VALUES:
        if page not in pages:
            pages[page] = " ".join(source(page).split())
        if " ".join(text.split()) not in pages[page]:
            print(f"{page}: does not give {what}: expected to find `{text}`")
            missing += 1
    broken = broken_links()
    readme_lines = source("README.md").count("\n")
    if readme_lines >= README_MOST_LINES:
        broken.append(f"README.md: {readme_lines} lines; it stays under {README_MOST_LINES}, each subject in its docs/ page")
    for line in broken:
        print(line)
    print(f"doc values: {len(VALUES)} values, {missing} missing; {len(broken)} other problems")
    return 1 if missing or broken else 0


if __name__ == "__main__":
    sys.exit(main())
