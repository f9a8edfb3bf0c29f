/* Layout of the exception test images: the boot loader's entry words at
   image offset 0x20 as in the firmware, a vector table at the 512-byte
   aligned 0x90400200 for VTOR, code behind it; results in RAM. The stack
   symbols are the firmware's, so the stack guard reads them the same way. */
ENTRY(start)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x90400000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

PHDRS
{
    text PT_LOAD FLAGS(5);
    ram  PT_LOAD FLAGS(6);
}

_stack_start = ORIGIN(RAM) + LENGTH(RAM) - 8;
_stack_end   = ORIGIN(RAM) + LENGTH(RAM) - 0x8000;

SECTIONS
{
    .boot ORIGIN(FLASH) : { KEEP(*(.boot)) } > FLASH :text
    .vectors ORIGIN(FLASH) + 0x200 : { KEEP(*(.vectors)) } > FLASH :text
    .text : { *(.text*) *(.rodata*) } > FLASH :text
    .bss (NOLOAD) : {
        _bss_start = .;
        *(.bss*) *(COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > RAM :ram
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes.*) *(.comment) }
}
