// Register blocks of the STM32F730 that the board library uses.
//
// Written for this project from the device's memory map: only the GPIO ports
// and the RCC clock-enable register are described. Every register is 32 bits
// wide and volatile; the offsets are pinned with static_assert so that a
// misplaced member is a compile error, not a write to the wrong register.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GPIO_TypeDef {
    volatile uint32_t MODER;   // pin mode, two bits per pin
    volatile uint32_t OTYPER;  // output type, one bit per pin (1 = open-drain)
    volatile uint32_t OSPEEDR; // output speed, two bits per pin
    volatile uint32_t PUPDR;   // pull-up / pull-down, two bits per pin
    volatile uint32_t IDR;     // input levels, bits 0 to 15
    volatile uint32_t ODR;     // output levels, bits 0 to 15
    volatile uint32_t BSRR;    // bit set (0 to 15) / reset (16 to 31), write-only
    volatile uint32_t LCKR;    // configuration lock
    volatile uint32_t AFR[2];  // alternate function, four bits per pin (AFRL, AFRH)
};

static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, OTYPER) == 0x04);
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x1C);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

struct RCC_TypeDef {
    // Clock tree, reset and bus registers that this firmware never touches.
    uint32_t reserved0[12];
    volatile uint32_t AHB1ENR; // AHB1 clock enables; bits 0 to 4 are GPIO ports A to E
};

static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(sizeof(RCC_TypeDef) == 0x34);

#define GPIOA_BASE 0x40020000UL
#define GPIOB_BASE 0x40020400UL
#define GPIOC_BASE 0x40020800UL
#define GPIOD_BASE 0x40020C00UL
#define GPIOE_BASE 0x40021000UL
#define RCC_BASE 0x40023800UL

#define GPIOA (reinterpret_cast<GPIO_TypeDef *>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef *>(GPIOB_BASE))
#define GPIOC (reinterpret_cast<GPIO_TypeDef *>(GPIOC_BASE))
#define GPIOD (reinterpret_cast<GPIO_TypeDef *>(GPIOD_BASE))
#define GPIOE (reinterpret_cast<GPIO_TypeDef *>(GPIOE_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef *>(RCC_BASE))

#define RCC_AHB1ENR_GPIOAEN (1UL << 0)
#define RCC_AHB1ENR_GPIOBEN (1UL << 1)
#define RCC_AHB1ENR_GPIOCEN (1UL << 2)
#define RCC_AHB1ENR_GPIODEN (1UL << 3)
#define RCC_AHB1ENR_GPIOEEN (1UL << 4)
