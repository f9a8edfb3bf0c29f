/*
 * firmware.ld: the layout of the boot image and of RAM.
 *
 * The device's boot loader reads this image from external flash at
 * 0x90400000 and runs the code in place. Everything up to the start of
 * .text lies at fixed image offsets that the boot loader relies on; every
 * rule of that layout is checked by an ASSERT at the end of this file, so a
 * change that breaks one fails the link instead of producing an image that
 * does not boot.
 *
 * Legend of the symbols defined here (code uses only their addresses):
 *
 *   _isr_vector_table_start_flash   load address of the vector table (image offset 0x20)
 *   _isr_vector_table_start_ram     run address of the vector table (RAM + 0x200)
 *   _isr_vector_table_end_ram       end of its run range; .data runs from here
 *   _exam_mode_buffer_start         first byte of the exam-mode area (image offset 0x1000)
 *   _exam_mode_buffer_end           first byte after it (image offset 0x3000)
 *   _init_array_start/_end          bounds of .init_array, which must stay empty
 *   _data_section_start_flash       load address of .data, the last bytes of the image
 *   _data_section_start_ram/_end_ram  run range of .data   (start copies it)
 *   _bss_section_start_ram/_end_ram   range of .bss         (start zeroes it)
 *   _heap_start/_heap_end           free RAM between .bss and the stack; unused
 *   _stack_end                      lowest stack address (end of RAM - STACK_SIZE)
 *   _stack_start                    initial stack pointer (end of RAM - 8)
 *
 * Fills inside a section are written `. = MAX(ABSOLUTE(.), target)`: when
 * the content already reaches past the target, the fill shrinks to nothing
 * and the guard below reports the broken rule by name, instead of ld's
 * bare "cannot move location counter backwards".
 *
 * Image offsets below are addresses minus ORIGIN(FLASH). Every gap inside
 * the image is explicit zero fill of the section that holds it, so the raw
 * copy of the image (firmware.bin) holds no byte that is not in a section.
 */

/* ------------------------------------------------------------------ */
/* Layout constants                                                    */
/* ------------------------------------------------------------------ */

SIGNED_PAYLOAD_LENGTH   = 8;        /* 0xFF prefix; the kernel header follows it */
FIRST_FLASH_SECTOR_SIZE = 0x1000;   /* exam-mode area: image offset and half its length */
USERLAND_OFFSET         = 0x10000;  /* image offset of the userland header */
STACK_SIZE              = 0x8000;   /* from _stack_end to the end of RAM */
_Min_Leftover_RAM       = 0x400;    /* free RAM that must remain below the stack */

/* Sizes of the records the boot loader reads; the code defines the same. */
__kernel_header_size    = 24;
__vector_table_size     = 113 * 4;
__userland_header_size  = 108;

/* The RAM storage area that the userland header announces to the boot
   loader (m_storageAddressRAM). Our zero-initialised data must end below it. */
_storage_area_start_ram = 0x20000AE8;

MEMORY
{
    /* The image inside the Quad-SPI window; 4 MiB are available to it. */
    FLASH (rx)  : ORIGIN = 0x90400000, LENGTH = 4M
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

ENTRY(start)

/* The load segments, named. Listing them keeps the ELF and program
   headers out of every segment: left to itself, lld loads them at the
   start of RAM, below the vector table's run address, where a flashing
   tool would try to write them. */
PHDRS
{
    /* FLAGS: 4 read, 5 read + execute, 6 read + write: flash is read-only
       on the device, whatever the C++ constness of what lies in it. */
    records PT_LOAD FLAGS(4);  /* prefix and kernel header */
    vectors PT_LOAD FLAGS(4);  /* the vector table's load image (runs in RAM) */
    image   PT_LOAD FLAGS(5);  /* exam-mode buffer, userland header, code, constants */
    ram     PT_LOAD FLAGS(6);  /* .data (loaded behind the constants), .bss, heap, stack */
}

SECTIONS
{
    /* -------------------------------------------------------------- */
    /* Image offset 0x0: signed-payload prefix, 8 bytes of 0xFF        */
    /* -------------------------------------------------------------- */
    .signed_payload_prefix ORIGIN(FLASH) :
    {
        /* A full 32-bit pattern: GNU ld reads FILL(0xFF) as one byte, lld
           as the word 0x000000FF. */
        FILL(0xFFFFFFFF);
        . += SIGNED_PAYLOAD_LENGTH - 1;
        BYTE(0xFF);
    } > FLASH :records

    /* -------------------------------------------------------------- */
    /* Image offset 0x8: kernel header (k_kernelHeader, 24 bytes)      */
    /* -------------------------------------------------------------- */
    .kernel_header ADDR(.signed_payload_prefix) + SIZEOF(.signed_payload_prefix) :
    {
        KEEP(*(.kernel_header))
    } > FLASH

    /* -------------------------------------------------------------- */
    /* Image offset 0x20: vector table (InitialisationVector)          */
    /* Loaded here, linked to run at RAM + 0x200. Nothing copies it    */
    /* there: the boot loader takes entries 0 and 1 from the load      */
    /* image, and both hold absolute addresses.                        */
    /* -------------------------------------------------------------- */
    .isr_vector_table ORIGIN(RAM) + 0x200 :
        AT(ADDR(.kernel_header) + SIZEOF(.kernel_header))
    {
        _isr_vector_table_start_ram = .;
        KEEP(*(.isr_vector_table))
        _isr_vector_table_end_ram = .;
    } > RAM :vectors
    _isr_vector_table_start_flash = LOADADDR(.isr_vector_table);

    /* -------------------------------------------------------------- */
    /* Image offsets 0x1E4 to 0x3000: exam-mode buffer                 */
    /* Zero fill up to the first 4 KiB boundary, then the area proper: */
    /* 4 KiB of `ones` (0xFF) and 4 KiB of zeros. The area shares no   */
    /* 4 KiB flash block with the records before or after it.          */
    /* -------------------------------------------------------------- */
    .exam_mode_buffer LOADADDR(.isr_vector_table) + SIZEOF(.isr_vector_table) :
    {
        FILL(0x00000000);
        . = MAX(ABSOLUTE(.), ORIGIN(FLASH) + FIRST_FLASH_SECTOR_SIZE);
        _exam_mode_buffer_start = ABSOLUTE(.);
        KEEP(*(.exam_mode_buffer))
        . = MAX(ABSOLUTE(.), _exam_mode_buffer_start + 2 * FIRST_FLASH_SECTOR_SIZE);
        _exam_mode_buffer_end = ABSOLUTE(.);
    } > FLASH :image

    /* -------------------------------------------------------------- */
    /* Image offset 0x10000: userland header (k_userlandHeader)        */
    /* Zero fill from the end of the exam-mode area to USERLAND_OFFSET */
    /* -------------------------------------------------------------- */
    .userland_header _exam_mode_buffer_end :
    {
        . = MAX(ABSOLUTE(.), ORIGIN(FLASH) + USERLAND_OFFSET);
        KEEP(*(.userland_header))
    } > FLASH

    /* -------------------------------------------------------------- */
    /* Image offset 0x1006C: code, directly behind the userland header */
    /* -------------------------------------------------------------- */
    .text ADDR(.userland_header) + SIZEOF(.userland_header) :
    {
        *(.text .text.*)
        . = ALIGN(4);       /* explicit zero fill up to .rodata: no gap between sections */
    } > FLASH

    /* Constants, padded to a word so that the next section starts
       without a gap. */
    .rodata : ALIGN(4)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* Must stay empty: start runs no constructors (see the guard). */
    .init_array : ALIGN(4)
    {
        _init_array_start = ABSOLUTE(.);
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        _init_array_end = ABSOLUTE(.);
    } > FLASH

    /* -------------------------------------------------------------- */
    /* RAM                                                             */
    /* -------------------------------------------------------------- */

    /* Initialised data: runs right behind the vector table's run
       range, loaded as the last bytes of the image. start copies it.
       The run address is rounded up to the section's alignment (a no-op
       for this firmware's 1-byte .data): lld rejects a misaligned
       section address, where GNU ld would pad inside the section. The
       load address is pinned with AT(), so both linkers put the load
       image right behind .init_array. */
    .data ALIGN(_isr_vector_table_end_ram, ALIGNOF(.data)) : AT(_init_array_end)
    {
        _data_section_start_ram = ABSOLUTE(.);
        *(.data .data.*)
        _data_section_end_ram = ABSOLUTE(.);
    } > RAM :ram
    _data_section_start_flash = LOADADDR(.data);

    /* Zero-initialised data, word aligned; start zeroes it. The bytes
       between .data and .bss are neither copied nor zeroed. */
    .bss (NOLOAD) : ALIGN(4)
    {
        _bss_section_start_ram = ABSOLUTE(.);
        *(.bss .bss.*)
        *(COMMON)
        _bss_section_end_ram = ABSOLUTE(.);
    } > RAM

    _stack_end = ORIGIN(RAM) + LENGTH(RAM) - STACK_SIZE;
    _stack_start = ORIGIN(RAM) + LENGTH(RAM) - 8;

    /* Whatever RAM is left up to the stack. Nothing allocates from it. */
    .heap (NOLOAD) :
    {
        _heap_start = ABSOLUTE(.);
        . = MAX(ABSOLUTE(.), _stack_end);
        _heap_end = ABSOLUTE(.);
    } > RAM

    /* The stack grows down from _stack_start to _stack_end. */
    .stack _stack_end (NOLOAD) :
    {
        . += _stack_start - _stack_end;
    } > RAM

    /* Unwind tables are never used (no exceptions, no unwinding). */
    /DISCARD/ :
    {
        *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    }
}

/* ------------------------------------------------------------------ */
/* Guards: each rule the boot loader or start relies on                */
/* ------------------------------------------------------------------ */

/* Each guard names the rule and the usual way to break it. A fixture in
   tests/link breaks each one on purpose and checks that the link fails with
   this message. (Rules that hold by construction of the sections above,
   such as the prefix length or the .data addresses, need no guard.) */

ASSERT(ADDR(.kernel_header) == ORIGIN(FLASH) + SIGNED_PAYLOAD_LENGTH
       && SIZEOF(.kernel_header) == __kernel_header_size,
    "kernel header: .kernel_header must sit at image offset 8 and be exactly 24 bytes; only k_kernelHeader may be placed in it")

ASSERT(LOADADDR(.isr_vector_table) == ORIGIN(FLASH) + 0x20
       && SIZEOF(.isr_vector_table) == __vector_table_size,
    "vector table: its load image must sit at image offset 0x20 and be exactly 113 entries (452 bytes); check the size of InitialisationVector and that nothing else is in .isr_vector_table")

ASSERT(_exam_mode_buffer_start == ORIGIN(FLASH) + FIRST_FLASH_SECTOR_SIZE
       && _exam_mode_buffer_end == _exam_mode_buffer_start + 2 * FIRST_FLASH_SECTOR_SIZE,
    "exam-mode area: must span image offsets 0x1000 to 0x3000; the records before it grew past 0x1000 or .exam_mode_buffer holds more than 8 KiB")

ASSERT(ADDR(.userland_header) + SIZEOF(.userland_header) == ORIGIN(FLASH) + USERLAND_OFFSET + __userland_header_size
       && ADDR(.text) == ORIGIN(FLASH) + USERLAND_OFFSET + __userland_header_size,
    "userland header: must sit at image offset 0x10000 (USERLAND_OFFSET), be exactly 108 bytes and have .text right behind it at 0x1006C; only k_userlandHeader may be placed in .userland_header")

ASSERT(_init_array_end == _init_array_start,
    ".init_array: must stay empty because start runs no constructors; make the object constinit, or initialise it in code")

ASSERT(_bss_section_end_ram + _Min_Leftover_RAM <= _stack_end,
    "RAM: .data + .bss + _Min_Leftover_RAM (1 KiB) must fit below _stack_end (0x20038000); shrink the static data")

ASSERT(_bss_section_end_ram <= _storage_area_start_ram,
    "RAM: .bss must end below the RAM storage area that the userland header announces (0x20000AE8); shrink the static data, or move the storage area in the header and in this script together")
