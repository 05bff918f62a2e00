/* The boot block of the emulated-PC test firmware (a test harness, not product), linked to
 * end at the top of the 4 GiB space, so that its bytes can be the body of the Volume Top
 * File's raw section as they are. The top page holds only what runs before paging (the
 * reset vector, the 16-bit start-up, the boot GDT): a scenario may map that page to RAM.
 * Everything else lies below it.
 *
 * The top page is linked at its offset in the reset code segment (CS.base 0xFFFF0000, so
 * 0xF000-0xFFFF), which is how its 16-bit code addresses it anyway: ld.lld-14 refuses a
 * section whose addresses end at 2^32. Its load address puts it after the rest, and every
 * load address lies one page below the running one for the same reason; the binary that
 * llvm-objcopy writes depends only on their order and distances. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(MachineResetVector)

TOP_PAGE = 0xFFFFF000;
RESET_CS_BASE = 0xFFFF0000;
LOAD_SHIFT = 0x1000;
/* The test image for -bios: 64 KiB with the boot block at its end, the rest zero. */
TEST_IMAGE_BASE = 0xFFFF0000;

SECTIONS
{
  .test_image_start TEST_IMAGE_BASE : AT(TEST_IMAGE_BASE - LOAD_SHIFT) { BYTE(0xFF) }

  /* The boot block's length is 4 mod 8, so that the FFS file header (24 bytes) and the raw
   * section header (4 bytes) in front of it start on the 8-byte boundary a firmware volume
   * requires of a file: it starts 4 bytes below a 16-byte boundary, with a lead word. */
  .boot (((TOP_PAGE - SIZEOF(.boot)) & ~0xF) - 4) : AT(ADDR(.boot) - LOAD_SHIFT) {
    MachineBootBlockBase = .;
    LONG(0xFFFFFFFF)
    *(.text .text.*)
    *(.rodata .rodata.*)
  }

  .top (TOP_PAGE - RESET_CS_BASE) : AT(TOP_PAGE - LOAD_SHIFT) {
    KEEP(*(.top.start))
    . = 0xFFF0;
    KEEP(*(.top.reset))
  }
  ASSERT(SIZEOF(.top) == 0x1000, "the reset vector must fill the top page to its end")
  ASSERT(ADDR(.boot) % 8 == 4, "the boot block's length must be 4 mod 8")

  /* The firmware runs from flash and keeps no writable data of its own. */
  .data 0 (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON) }
  ASSERT(SIZEOF(.data) == 0, "the boot block must hold no writable data")

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
