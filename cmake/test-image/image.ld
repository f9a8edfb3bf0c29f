/* Layout of a test image (cmake/TestImage.cmake): the boot loader's entry
   words at image offset 0x20 (initial SP) and 0x24 (reset vector), code
   behind them, .data loaded behind the code and copied by the start code. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x90400000, LENGTH = 4M
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

_stack_top = ORIGIN(RAM) + LENGTH(RAM) - 8;

PHDRS
{
    text PT_LOAD;
    data PT_LOAD;
}

SECTIONS
{
    .text ORIGIN(FLASH) :
    {
        FILL(0x00000000);
        . += 0x20; /* the boot loader reads SP and the reset vector here */
        KEEP(*(.entry_words))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH :text

    .data : ALIGN(4)
    {
        _data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        _data_end = .;
    } > RAM AT > FLASH :data
    _data_load = LOADADDR(.data);

    /* Kept across a software reset: the start code leaves it alone. */
    .noinit (NOLOAD) : ALIGN(4)
    {
        *(.noinit .noinit.*)
    } > RAM :NONE

    .bss (NOLOAD) : ALIGN(4)
    {
        _bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > RAM :NONE

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) }

    ASSERT(ADDR(.text) == ORIGIN(FLASH), "test image: code must start at the image base")
}
