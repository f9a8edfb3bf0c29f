// Reset and clock control: the oscillators (HSI, HSE) and the main PLL with
// their ready flags, the system clock switch, the bus prescalers, the
// peripheral clock enables and reset registers.
//
// A ready flag follows its enable `ready_delay` cycles later; HSE only
// starts when the board has a crystal (hse_hz > 0). Everything is a function
// of the cycle count, so the moment the core clock changes is known exactly
// (clock_changed) even when the firmware never looks at SWS.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "devices/device.h"

namespace tarvex::emu {

struct RccParams {
    double hsi_hz = 16e6;
    double hse_hz = 0;         // 0: no crystal on the board
    uint64_t ready_delay = 64; // cycles from an enable to its ready flag
};

class Rcc : public Device {
public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_hsi_on, m_hse_on, m_pll_on, m_from, m_to, m_switch_at, m_pll_warned);
    }
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;
    static constexpr Named sources[] = {{0, "HSI"}, {1, "HSE"}, {2, "PLL"}};

    struct Cr : Register<0x00> {
        static constexpr Field HSION{"HSION", 0};
        static constexpr Field HSIRDY{"HSIRDY", 1, 1, ro};
        static constexpr Field HSITRIM{"HSITRIM", 3, 5};
        static constexpr Field HSICAL{"HSICAL", 8, 8, ro};
        static constexpr Field HSEON{"HSEON", 16};
        static constexpr Field HSERDY{"HSERDY", 17, 1, ro};
        static constexpr Field HSEBYP{"HSEBYP", 18};
        static constexpr Field CSSON{"CSSON", 19};
        static constexpr Field PLLON{"PLLON", 24};
        static constexpr Field PLLRDY{"PLLRDY", 25, 1, ro};
        static constexpr Field PLLI2SON{"PLLI2SON", 26};
        static constexpr Field PLLI2SRDY{"PLLI2SRDY", 27, 1, ro};
        static constexpr Field PLLSAION{"PLLSAION", 28};
        static constexpr Field PLLSAIRDY{"PLLSAIRDY", 29, 1, ro};
        static constexpr Field fields[] = {HSION,    HSIRDY,    HSITRIM,  HSICAL,   HSEON,
                                           HSERDY,   HSEBYP,    CSSON,    PLLON,    PLLRDY,
                                           PLLI2SON, PLLI2SRDY, PLLSAION, PLLSAIRDY};
    };
    struct Pllcfgr : Register<0x04> {
        static constexpr Field PLLM{"PLLM", 0, 6};
        static constexpr Field PLLN{"PLLN", 6, 9};
        static constexpr Field PLLP{"PLLP", 16, 2}; // /2, /4, /6, /8
        static constexpr Named inputs[] = {{0, "HSI"}, {1, "HSE"}};
        static constexpr Field PLLSRC{"PLLSRC", 22, 1, rw, inputs};
        static constexpr Field PLLQ{"PLLQ", 24, 4};
        static constexpr Field PLLR{"PLLR", 28, 3};
        static constexpr Field fields[] = {PLLM, PLLN, PLLP, PLLSRC, PLLQ, PLLR};
    };
    struct Cfgr : Register<0x08> {
        static constexpr Field SW{"SW", 0, 2, rw, sources};
        static constexpr Field SWS{"SWS", 2, 2, ro, sources};
        static constexpr Field HPRE{"HPRE", 4, 4};
        static constexpr Field PPRE1{"PPRE1", 10, 3};
        static constexpr Field PPRE2{"PPRE2", 13, 3};
        static constexpr Field RTCPRE{"RTCPRE", 16, 5};
        static constexpr Field MCO1{"MCO1", 21, 2};
        static constexpr Field I2SSRC{"I2SSRC", 23};
        static constexpr Field MCO1PRE{"MCO1PRE", 24, 3};
        static constexpr Field MCO2PRE{"MCO2PRE", 27, 3};
        static constexpr Field MCO2{"MCO2", 30, 2};
        static constexpr Field fields[] = {SW,   SWS,    HPRE,    PPRE1,   PPRE2, RTCPRE,
                                           MCO1, I2SSRC, MCO1PRE, MCO2PRE, MCO2};
    };
    // The oscillators' ready flags, interrupt enables and clears, in the
    // order LSI, LSE, HSI, HSE, PLL, PLLI2S, PLLSAI.
    struct Cir : Register<0x0C> {
        static constexpr Field RDYF{"RDYF", 0, 1, ro, {}, 7};
        static constexpr Field CSSF{"CSSF", 7, 1, ro};
        static constexpr Field RDYIE{"RDYIE", 8, 1, rw, {}, 7};
        static constexpr Field RDYC{"RDYC", 16, 1, wo, {}, 7};
        static constexpr Field CSSC{"CSSC", 23, 1, wo};
        static constexpr Field fields[] = {RDYF, CSSF, RDYIE, RDYC, CSSC};
    };
    struct Ahb1rstr : Register<0x10> {
        static constexpr Field GPIORST{"GPIORST", 0, 1, rw, {}, 9}; // GPIOA to GPIOI
        static constexpr Field OTHERS{"OTHERS", 9, 23};             // stored only
        static constexpr Field fields[] = {GPIORST, OTHERS};
    };
    static constexpr uint32_t apb2rstr = 0x24; // the last reset register
    // The GPIO clock gates, as the trace shows their changes.
    struct Ahb1enr : Register<0x30> {
        static constexpr Named gate[] = {{0, "off"}, {1, "on"}};
        static constexpr Field GPIOAEN{"GPIOAEN", 0, 1, rw, gate, 1, "GPIOA clock {v}"};
        static constexpr Field GPIOBEN{"GPIOBEN", 1, 1, rw, gate, 1, "GPIOB clock {v}"};
        static constexpr Field GPIOCEN{"GPIOCEN", 2, 1, rw, gate, 1, "GPIOC clock {v}"};
        static constexpr Field GPIODEN{"GPIODEN", 3, 1, rw, gate, 1, "GPIOD clock {v}"};
        static constexpr Field GPIOEEN{"GPIOEEN", 4, 1, rw, gate, 1, "GPIOE clock {v}"};
        static constexpr Field GPIOFEN{"GPIOFEN", 5, 1, rw, gate, 1, "GPIOF clock {v}"};
        static constexpr Field GPIOGEN{"GPIOGEN", 6, 1, rw, gate, 1, "GPIOG clock {v}"};
        static constexpr Field GPIOHEN{"GPIOHEN", 7, 1, rw, gate, 1, "GPIOH clock {v}"};
        static constexpr Field GPIOIEN{"GPIOIEN", 8, 1, rw, gate, 1, "GPIOI clock {v}"};
        static constexpr Field OTHERS{"OTHERS", 9, 23}; // the other blocks' gates, stored only
        static constexpr Field fields[] = {GPIOAEN, GPIOBEN, GPIOCEN, GPIODEN, GPIOEEN,
                                           GPIOFEN, GPIOGEN, GPIOHEN, GPIOIEN, OTHERS};
        // Port n's gate.
        static constexpr Field gpio(int port) { return fields[port]; }
    };
    struct Apb1enr : Register<0x40> {
        // The other blocks' gates, stored only, below and above PWREN.
        static constexpr Field LOW{"LOW", 0, 28};
        static constexpr Field PWREN{"PWREN", 28};
        static constexpr Field HIGH{"HIGH", 29, 3};
        static constexpr Field fields[] = {LOW, PWREN, HIGH};
    };
    // The serial ports' kernel clocks, two bits each in the order USART1,
    // USART2, USART3, UART4, UART5, USART6, UART7, UART8.
    struct Dckcfgr2 : Register<0x90> {
        static constexpr Named kernels[] = {{0, "APB"}, {1, "SYSCLK"}, {2, "HSI"}, {3, "LSE"}};
        static constexpr Field UARTSEL{"UARTSEL", 0, 2, rw, kernels, 8};
        static constexpr Field OTHERS{"OTHERS", 16, 16}; // I2C, LPTIM, 48 MHz, SDMMC: stored only
        static constexpr Field fields[] = {UARTSEL, OTHERS};
    };
    static constexpr Cr CR{};
    static constexpr Pllcfgr PLLCFGR{};
    static constexpr Cfgr CFGR{};
    static constexpr Cir CIR{};
    static constexpr Ahb1rstr AHB1RSTR{};
    static constexpr Ahb1enr AHB1ENR{};
    static constexpr Apb1enr APB1ENR{};
    static constexpr uint32_t apb1rstr = 0x20, apb2enr = 0x44;
    static constexpr Dckcfgr2 DCKCFGR2{};
    static constexpr double lse_hz = 32768;
    enum class Source : uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

    explicit Rcc(RccParams params = {});
    void reset() override;

    const RccParams &params() const { return m_params; }
    // The source driving SYSCLK at cycle t, SYSCLK and the core clock (HCLK).
    Source system_source(uint64_t t) const;
    double sysclk_hz(uint64_t t) const;
    double hclk_hz(uint64_t t) const;
    // APB1's or APB2's clock (bus 1 or 2): HCLK through PPRE1 or PPRE2.
    double pclk_hz(int bus, uint64_t t) const;
    // The kernel clock of serial port `index` (DCKCFGR2's order) on APB
    // `bus`: that bus's clock, SYSCLK, HSI or the LSE crystal.
    double uart_kernel_hz(unsigned index, int bus, uint64_t t) const;
    static const char *source_name(Source s);

    // (cycle, new core clock in Hz, source): every change of HCLK.
    std::function<void(uint64_t, double, Source)> clock_changed;
    // (reset register offset, bits newly set): blocks held in reset.
    std::function<void(uint32_t, uint32_t)> reset_asserted;
    // A configuration the chip does not define (a PLL out of its ranges):
    // what the report should say, once per configuration.
    std::function<void(std::string)> warned;

    // The ranges the reference manual gives for the main PLL and SYSCLK.
    static constexpr double vco_in_min = 1e6, vco_in_max = 2e6;
    static constexpr double vco_out_min = 100e6, vco_out_max = 432e6;
    static constexpr double sysclk_max = 216e6;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint64_t ready_at(Source s) const;
    double source_hz(Source s) const;
    double hclk_for(Source s) const { return hclk_for(s, word(m_cfgr)); }
    double hclk_for(Source s, uint32_t cfgr) const;
    // A switch waiting for its source: planned again after the source's
    // enable or the PLL's configuration changed.
    void plan_switch(uint64_t t);
    // The PLL's configuration against the manual's ranges, when it locks
    // or is selected: a warning when outside them.
    void check_pll();

    RccParams m_params;
    size_t m_cr, m_pllcfgr, m_cfgr;
    uint64_t m_hsi_on = 0, m_hse_on = never, m_pll_on = never; // cycle of each enable
    Source m_from = Source::Hsi, m_to = Source::Hsi; // the switch: from, to at m_switch_at
    uint64_t m_switch_at = 0;
    uint32_t m_pll_warned = 0; // the PLLCFGR last warned about (0: none)
};

} // namespace tarvex::emu
