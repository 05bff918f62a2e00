#!/usr/bin/env python3
"""Checks every figure the documents' prose gives of what the build makes against the build:
the module's sizes and deepest stack, where its entry lies, the size of its dependency
expression and of Flash.fd, where its file and TE header lie in Flash.fd and the base it is
rebased to there, the pad that aligns it, the boot block's size,
the number of scenario files; and, given what make test printed, the figures of the suites'
last run that the pages quote.

    doc_figures.py ROOT BUILD                     the figures of the build
    doc_figures.py ROOT BUILD --summary FILE      the suites' figures, from make test's FILE
                                                  (scripts/test runs it at the end)

Each figure is measured in the files under BUILD (the default build's directory) or read from
the suites' lines, written as the page writes it, and looked for in the page. A page that gives
another figure fails with the page, the figure and what the build holds.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

ROOT = BUILD = None

TE_HEADER_SIZE = 40
EFI_SECTION_TE = 0x12
EFI_SECTION_RAW = 0x19
EFI_SECTION_PEI_DEPEX = 0x1B


def read(path):
    with open(os.path.join(BUILD, path), "rb") as data:
        return data.read()


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def u24(data, offset):
    return data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16


def file_guid_bytes():
    """The module's file name GUID in memory order, from its initializer in records/."""
    with open(os.path.join(ROOT, "records/capsule_handoff_file.h"), encoding="utf-8") as text:
        match = re.search(r"gCapsuleHandoffPeiFileGuid\s*=\s*\{([^;]*)\};", text.read())
    d1, d2, d3, *d4 = (int(value, 16) for value in re.findall(r"0x([0-9A-Fa-f]+)", match.group(1)))
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


def pe32_figures():
    image = read("firmware/CapsuleHandoffPei.efi")
    pe = u32(image, 0x3C)
    sections, optional_size = u16(image, pe + 6), u16(image, pe + 20)
    entry = u32(image, pe + 24 + 16)
    text_size = None
    for index in range(sections):
        header = pe + 24 + optional_size + 40 * index
        if image[header:header + 8].rstrip(b"\0") == b".text":
            text_size = u32(image, header + 8)
    return len(image), entry, text_size


def flash_figures():
    """The module's file in Flash.fd: its address, size, the raw pad section before its TE
    section, the TE header's address and the base it was rebased to."""
    flash = read("firmware/Flash.fd")
    base = (1 << 32) - len(flash)
    at = flash.find(file_guid_bytes())
    if at < 0:
        raise SystemExit("doc_figures: Flash.fd holds no file of the module's GUID")
    size = u24(flash, at + 20)
    pad, depex, te_header, image_base = 0, None, None, None
    section = at + 24
    while section + 4 <= at + size:
        length, kind = u24(flash, section), flash[section + 3]
        if kind == EFI_SECTION_RAW:
            pad = length
        if kind == EFI_SECTION_PEI_DEPEX:
            depex = length - 4  # its expression, after the section header
        if kind == EFI_SECTION_TE:
            te_header = section + 4
            image_base = struct.unpack_from("<Q", flash, te_header + 16)[0]
        section += (length + 3) & ~3
    return base + at, size, pad, depex, base + te_header, image_base, len(flash)


def grouped(number):
    return f"{number:,}"


def deepest_stack():
    """The image check's figure of the deepest stack below the entry, and its budget."""
    out = subprocess.run([os.path.join(BUILD, "tests/image_test"), "--gtest_filter=*Stack*"], capture_output=True,
                         text=True).stdout
    match = re.search(r"deepest stack use (\d+) bytes below the entry's return address \(budget (\d+)\)", out)
    if not match:
        raise SystemExit("doc_figures: tests/image_test printed no stack figure")
    return int(match.group(1)), int(match.group(2))


def build_figures():
    pe32_size, entry, text_size = pe32_figures()
    te = read("firmware/CapsuleHandoffPei.te")
    stripped = u16(te, 6)
    ffs_size = len(read("firmware/CapsuleHandoffPei.ffs"))
    file_address, file_size, pad, depex, te_header, image_base, flash_size = flash_figures()
    boot_block = len(read("machine/boot-block.bin"))
    shadow = 0x0FB00000  # where the host's Foundation shadows a PEIM (docs/scenario-files.md)
    stack, stack_budget = deepest_stack()
    scenarios = len([name for name in os.listdir(os.path.join(ROOT, "tests/scenarios"))
                     if name.endswith(".json") and not name.endswith(".expect.json")])

    integrating, flash_formats = "docs/integrating.md", "docs/flash-formats.md"
    return [
        (integrating, "the PE32's size", f"The PE32 is {grouped(pe32_size)} bytes"),
        (integrating, "the code's size", f"its code (`.text`) {grouped(text_size)} bytes"),
        (integrating, "the TE image's size", f"the TE image {grouped(len(te))} bytes"),
        (integrating, "the PEIM file's size", f"the FFS file {grouped(ffs_size)} bytes, {grouped(file_size)} in `Flash.fd`"),
        (integrating, "the stripped headers", f"`StrippedSize` {stripped}, 0x{stripped:X}"),
        (integrating, "the base rule's figures", f"F + 40 − {stripped}"),
        (integrating, "the TE header in Flash.fd", f"at F = 0x{te_header:08X}, so its `ImageBase` is 0x{image_base:08X}"),
        (integrating, "the pad section in Flash.fd", f"(`Flash.fd` carries one of {pad} bytes)"),
        (flash_formats, "the module's file in Flash.fd",
         f"at 0x{file_address:08X} the module's file, {grouped(file_size)} bytes, its TE header at F = 0x{te_header:08X}"),
        (flash_formats, "the rebased base", f"= 0x{image_base:08X}"),
        (flash_formats, "Flash.fd's size", f"`Flash.fd` is {grouped(flash_size)} bytes"),
        (flash_formats, "the dependency expression's size", f"{depex} bytes ([why]"),
        (integrating, "the dependency expression's size", f"`END` ({depex} bytes)"),
        (flash_formats, "the pad section", f"raw section of {pad} bytes"),
        (integrating, "the deepest stack", f"**Stack: {stack} bytes at most** (budget {stack_budget})"),
        ("docs/simulator.md", "the relocated copy",
         f"TE image copied to 0x{shadow + stripped - TE_HEADER_SIZE:08X} (ImageBase 0x{shadow:08X}), entry 0x{shadow + entry:08X}"),
        ("docs/simulator.md", "the scenarios dispatched by GUID", f"Last run: {scenarios} scenarios by GUID"),
        ("docs/emulated-pc.md", "the boot block's size", f"`build/machine/boot-block.bin`, {grouped(boot_block)} bytes"),
        ("docs/emulated-pc.md", "the scenario files of the emulated-PC suite", f"({scenarios} scenario files,"),
    ]


def shown(summary, pattern):
    """The numbers of the first line of make test's summary that matches pattern."""
    for line in summary:
        match = re.search(pattern, line)
        if match:
            return [int(number) for number in match.groups()]
    raise SystemExit(f"doc_figures: make test's summary has no line like /{pattern}/")


def suite_figures(path):
    with open(path, encoding="utf-8") as text:
        summary = text.read().splitlines()
    image_ran, image_skipped = shown(summary, r"image suite: (\d+) scenarios run through the image, (\d+) skipped")
    (service_stack,) = shown(summary, r"image suite: deepest stack use of the image at a service call: (\d+) bytes")
    in_place, flash_skipped = shown(summary, r"flash suite: (\d+) scenarios dispatched from flash in place and relocated.*, (\d+) skipped")
    (by_guid,) = shown(summary, r"flash suite: (\d+) scenarios dispatched from flash by GUID")
    cases, = shown(summary, r"emulated-PC suite: (\d+) cases run on the host and on the emulated PC")
    boots, = shown(summary, r"emulated-PC suite: (\d+) boots")
    (machine_stack,) = shown(summary, r"emulated-PC suite: deepest stack use of the image at a service call: (\d+) bytes")
    cut_boots, append_last, update_last, deletion_last = shown(
        summary, r"cut table: (\d+) boots .*append K = 0-(\d+), update K = 0-(\d+), deletion K = 0-(\d+)")
    simulator, machine = "docs/simulator.md", "docs/emulated-pc.md"
    return [
        (simulator, "the flash suite's last run",
         f"Last run: {by_guid} scenarios by GUID; {in_place} in place and {in_place} relocated, {flash_skipped} skipped"),
        (simulator, "the image suite's last run", f"Last run: {image_ran} scenarios run through the image, {image_skipped} skipped"),
        (simulator, "the image's deepest stack at a service call",
         f"deepest stack use of the image at a service call: {service_stack} bytes"),
        ("docs/integrating.md", "the deepest stack at a service call", f"over the whole scenario suite: {service_stack} bytes"),
        (machine, "the emulated-PC suite's cases", f"Last run: {cases} cases ({by_guid} scenario files,"),
        (machine, "the emulated-PC suite's capsule cases", f"{cases - by_guid} capsule cases)"),
        (machine, "the emulated-PC suite's boots", f"{boots} of them boot"),
        (machine, "the emulated PC's deepest stack", f"deepest stack use of the image at a service call: {machine_stack} bytes"),
        (machine, "the cut table's programs", f"{append_last} programs) and of an update"),
        (machine, "the cut table's last update program", f"the unrelated variable; {update_last} programs)"),
        (machine, "the cut table's boots", f"{cut_boots} boots in all"),
        (machine, "the cut table's deletion programs", f"(`--cut-in deletion`, {deletion_last} program"),
        (machine, "the cut table's line", f"\"cut table: {cut_boots} boots"),
    ]


def main():
    global ROOT, BUILD
    parser = argparse.ArgumentParser(description="Checks the documents' figures against the build.")
    parser.add_argument("root")
    parser.add_argument("build")
    parser.add_argument("--summary", help="make test's summary: check the suites' figures the pages quote")
    args = parser.parse_args()
    ROOT, BUILD = os.path.abspath(args.root), os.path.abspath(args.build)
    figures = suite_figures(args.summary) if args.summary else build_figures()
    wrong = 0
    for page, what, text in figures:
        with open(os.path.join(ROOT, page), encoding="utf-8") as document:
            prose = " ".join(document.read().split())
        if " ".join(text.split()) not in prose:
            print(f"{page}: does not give {what} as the build has it: expected to find `{text}`")
            wrong += 1
    what = "of the suites' last run" if args.summary else "of the build"
    print(f"doc figures: {len(figures)} figures {what}, {wrong} not as the build has them")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
