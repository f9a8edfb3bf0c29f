// The STM32F730's memory map as the emulator models it: every address and
// size that the machine, the board, the benches and the debugger use. The
// chip's reference manual is the source; nothing here is the board's.
#pragma once

#include <cstdint>

namespace tarvex::emu {

// Code: the Quad-SPI window onto the board's external flash, where the
// boot loader leaves the image.
inline constexpr uint32_t flash_base = 0x90000000;
inline constexpr uint32_t flash_size = 8U << 20;
inline constexpr uint32_t image_base = 0x90400000; // where the boot loader finds the image
// The erase block of the external flash: what a programmer erases at once.
inline constexpr uint32_t flash_block = 0x1000;
inline constexpr uint32_t vector_offset = 0x20;    // image offset of the vector table
// A `b .` in the flash window, outside the image: functions called by the
// test API return here, and the run stops before executing it.
inline constexpr uint32_t trap_addr = flash_base + 0x100;

// Data: DTCM and SRAM1/2 as one 256 KiB range.
inline constexpr uint32_t ram_base = 0x20000000;
inline constexpr uint32_t ram_size = 256U << 10;

// The peripheral region, handed to the bus whole so that an access to a
// register no device models is a fault that names it.
inline constexpr uint32_t periph_base = 0x40000000;
inline constexpr uint32_t periph_size = 0x20000000;
inline constexpr uint32_t pwr_base = 0x40007000; // APB1
// The serial ports, 0x400 bytes each: on APB1 USART2, USART3, UART4 and
// UART5 in a row, UART7 and UART8 behind PWR; on APB2 USART1 and USART6.
inline constexpr uint32_t usart2_base = 0x40004400;
inline constexpr uint32_t usart3_base = 0x40004800;
inline constexpr uint32_t uart4_base = 0x40004C00;
inline constexpr uint32_t uart5_base = 0x40005000;
inline constexpr uint32_t uart7_base = 0x40007800;
inline constexpr uint32_t uart8_base = 0x40007C00;
inline constexpr uint32_t usart1_base = 0x40011000;
inline constexpr uint32_t usart6_base = 0x40011400;
inline constexpr bool is_serial(uint32_t addr) {
    return addr - usart2_base < 0x1000 || addr - uart7_base < 0x800 || addr - usart1_base < 0x800;
}
inline constexpr uint32_t ahb1_base = 0x40020000; // GPIO ports, RCC, flash interface
inline constexpr uint32_t ahb1_size = 0x4000;
inline constexpr uint32_t gpio_base = ahb1_base; // port A; ports B to I follow
inline constexpr uint32_t gpio_stride = 0x400;
inline constexpr int port_count = 9; // A to I
inline constexpr uint32_t rcc_base = 0x40023800;
inline constexpr uint32_t rcc_size = 0x400;
inline constexpr uint32_t rcc_ahb1enr = 0x30; // offset: the GPIO clock gates
inline constexpr uint32_t flash_if_base = 0x40023C00;

// The private peripheral bus: the core's own devices.
inline constexpr uint32_t ppb_base = 0xE0000000;
inline constexpr uint32_t ppb_size = 0x00100000;
inline constexpr uint32_t itm_base = ppb_base;
inline constexpr uint32_t dwt_base = 0xE0001000;
inline constexpr uint32_t dbgmcu_base = 0xE0042000; // the MCU's debug component
inline constexpr uint32_t scs_base = 0xE000E000;    // system control space
inline constexpr uint32_t scs_size = 0x1000;
inline constexpr uint32_t systick_offset = 0x010; // within the SCS
inline constexpr uint32_t nvic_offset = 0x100;
inline constexpr uint32_t scb_offset = 0xD00;
inline constexpr uint32_t mpu_offset = 0xD90;
inline constexpr uint32_t debug_offset = 0xDF0;   // debug control block
inline constexpr uint32_t scb_ops_offset = 0xF00; // STIR, cache maintenance
inline constexpr uint32_t cpacr_addr = scs_base + scb_offset + 0x88;

inline constexpr bool is_scs(uint32_t addr) {
    return addr >= scs_base && addr < scs_base + scs_size;
}

} // namespace tarvex::emu
