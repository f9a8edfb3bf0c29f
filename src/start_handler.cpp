// Reset handler. Prepares RAM with two byte loops of its own and enters the
// application; no runtime library, no constructors.
#include "start_handler.h"

#include <stddef.h>
#include <stdint.h>

#include "main.h"

// Bounds from the linker script; only their addresses mean anything.
extern char _data_section_start_flash;
extern char _data_section_start_ram;
extern char _data_section_end_ram;
extern char _bss_section_start_ram;
extern char _bss_section_end_ram;

// Byte by byte, ascending: any alignment and length, byte-wide accesses only.
void *memcpy_custom(void *destination, const void *source, size_t num_bytes) {
    auto *dest_ptr = static_cast<uint8_t *>(destination);
    const auto *src_ptr = static_cast<const uint8_t *>(source);
    for (size_t i = 0; i < num_bytes; i++) {
        dest_ptr[i] = src_ptr[i];
    }
    return destination;
}

// Only the low 8 bits of value count.
void *memset_custom(void *ptr, int value, size_t num_bytes) {
    auto *p = static_cast<uint8_t *>(ptr);
    const auto v = static_cast<uint8_t>(value);
    for (size_t i = 0; i < num_bytes; i++) {
        p[i] = v;
    }
    return ptr;
}

extern "C" void start() {
    // SP already holds entry 0 of the vector table (the boot loader loads
    // it), so this function may use the stack from its first instruction.
    // The FPU, caches and interrupts are as the boot loader left them; none
    // of the code below needs them.

    // RAM holds garbage at reset: give the initialised data its values from
    // the load image in flash.
    const size_t dataSectionLength =
        static_cast<size_t>(&_data_section_end_ram - &_data_section_start_ram);
    memcpy_custom(&_data_section_start_ram, &_data_section_start_flash, dataSectionLength);

    // Zero-initialised data is zero only once this fill has run.
    const size_t bssSectionLength =
        static_cast<size_t>(&_bss_section_end_ram - &_bss_section_start_ram);
    memset_custom(&_bss_section_start_ram, 0, bssSectionLength);

    // No constructors run: every static object is constant-initialised (the
    // link fails on a non-empty .init_array).
    main_entry();
}
