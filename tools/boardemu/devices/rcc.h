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

#include "devices/device.h"

namespace tarvex::emu {

struct RccParams {
    double hsi_hz = 16e6;
    double hse_hz = 0;         // 0: no crystal on the board
    uint64_t ready_delay = 64; // cycles from an enable to its ready flag
};

class Rcc : public Device {
public:
    enum Offset : uint32_t {
        CR = 0x00,
        PLLCFGR = 0x04,
        CFGR = 0x08,
        AHB1RSTR = 0x10,
        APB1ENR = 0x40,
    };
    // The GPIO clock gates, as the trace shows their changes.
    struct Ahb1enr : Register<0x30> {
        static constexpr Named gate[] = {{0, "off"}, {1, "on"}};
        static constexpr FieldAccess rw = FieldAccess::ReadWrite;
        static constexpr Field GPIOAEN{"GPIOAEN", 0, 1, rw, gate, 1, "GPIOA clock {v}"};
        static constexpr Field GPIOBEN{"GPIOBEN", 1, 1, rw, gate, 1, "GPIOB clock {v}"};
        static constexpr Field GPIOCEN{"GPIOCEN", 2, 1, rw, gate, 1, "GPIOC clock {v}"};
        static constexpr Field GPIODEN{"GPIODEN", 3, 1, rw, gate, 1, "GPIOD clock {v}"};
        static constexpr Field GPIOEEN{"GPIOEEN", 4, 1, rw, gate, 1, "GPIOE clock {v}"};
        static constexpr Field GPIOFEN{"GPIOFEN", 5, 1, rw, gate, 1, "GPIOF clock {v}"};
        static constexpr Field GPIOGEN{"GPIOGEN", 6, 1, rw, gate, 1, "GPIOG clock {v}"};
        static constexpr Field GPIOHEN{"GPIOHEN", 7, 1, rw, gate, 1, "GPIOH clock {v}"};
        static constexpr Field GPIOIEN{"GPIOIEN", 8, 1, rw, gate, 1, "GPIOI clock {v}"};
        static constexpr Field REST{"REST", 9, 23}; // not modelled
        static constexpr Field fields[] = {GPIOAEN, GPIOBEN, GPIOCEN, GPIODEN, GPIOEEN,
                                           GPIOFEN, GPIOGEN, GPIOHEN, GPIOIEN, REST};
    };
    static constexpr Ahb1enr AHB1ENR{};
    enum class Source : uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

    explicit Rcc(RccParams params = {});
    void reset() override;

    const RccParams &params() const { return m_params; }
    // The source driving SYSCLK at cycle t, SYSCLK and the core clock (HCLK).
    Source system_source(uint64_t t) const;
    double sysclk_hz(uint64_t t) const;
    double hclk_hz(uint64_t t) const;
    static const char *source_name(Source s);

    // (cycle, new core clock in Hz, source): every change of HCLK.
    std::function<void(uint64_t, double, Source)> clock_changed;
    // (reset register offset, bits newly set): blocks held in reset.
    std::function<void(uint32_t, uint32_t)> reset_asserted;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    static constexpr uint64_t never = ~0ULL;
    uint64_t ready_at(Source s) const;
    double source_hz(Source s) const;
    double hclk_for(Source s) const;

    RccParams m_params;
    size_t m_cr, m_pllcfgr, m_cfgr;
    uint64_t m_hsi_on = 0, m_hse_on = never, m_pll_on = never; // cycle of each enable
    Source m_from = Source::Hsi, m_to = Source::Hsi; // the switch: from, to at m_switch_at
    uint64_t m_switch_at = 0;
};

} // namespace tarvex::emu
