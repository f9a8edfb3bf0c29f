/*
 * Models the clock tree as a function of the cycle count. Writes to CR record when each oscillator
 * was enabled, ready_at() turns that into the cycle it becomes usable, and plan_switch() sets the
 * cycle at which a source selected in CFGR takes over. Reads then derive the ready flags and SWS
 * from these cycles, so nothing has to run in between. The frequency methods combine the source in
 * charge with the prescalers now in the registers. Changes of the core clock, newly asserted
 * resets and bad PLL settings go out through callbacks, which may be left empty.
 */
#include "devices/rcc.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvex::emu {

Rcc::Rcc(RccParams params)
    : Device("RCC", 0x400,
             {
                 // HSITRIM 16 and HSI on and ready after reset.
                 {CR, "CR", 0x00000083},
                 // PLLM 16, PLLN 192, PLLP /2, HSI, PLLQ 4, PLLR 2.
                 {PLLCFGR, "PLLCFGR", 0x24003010},
                 {CFGR, "CFGR"},
                 {CIR, "CIR"},
                 {AHB1RSTR, "AHB1RSTR"},
                 {0x14, "AHB2RSTR", 0, plain},
                 {0x18, "AHB3RSTR", 0, plain},
                 {apb1rstr, "APB1RSTR", 0, plain},
                 {apb2rstr, "APB2RSTR", 0, plain},
                 {AHB1ENR, "AHB1ENR", 0x00100000}, // DTCM RAM clock on
                 {0x34, "AHB2ENR", 0, plain},
                 {0x38, "AHB3ENR", 0, plain},
                 {APB1ENR, "APB1ENR"},
                 {apb2enr, "APB2ENR", 0, plain},
                 {0x70, "BDCR", 0, plain},
                 {0x74, "CSR", 0x0E000000, plain}, // reset flags of a power-on reset
                 {0x80, "SSCGR", 0, plain},
                 {0x84, "PLLI2SCFGR", 0x24003000, plain},
                 {0x88, "PLLSAICFGR", 0x24003000, plain},
                 {0x8C, "DCKCFGR1", 0, plain},
                 {DCKCFGR2, "DCKCFGR2"},
             })
    , m_params(params)
    , m_cr(index_of("CR"))
    , m_pllcfgr(index_of("PLLCFGR"))
    , m_cfgr(index_of("CFGR")) {
    Rcc::reset();
}

// Cycle 0 for HSI stands for "ready all along" in ready_at(), and a switch at cycle 0 from HSI to
// HSI is one already finished. Clearing m_pll_warned lets the same PLL configuration be reported
// again after a reset.
void Rcc::reset() {
    Device::reset();
    m_hsi_on = 0;
    m_hse_on = m_pll_on = never;
    m_from = m_to = Source::Hsi;
    m_switch_at = 0;
    m_pll_warned = 0;
}

const char *Rcc::source_name(Source s) {
    return CFGR.SWS.value_name(static_cast<uint32_t>(s));
}

uint64_t Rcc::ready_at(Source s) const {
    const uint64_t d = m_params.ready_delay;
    switch (s) {
    case Source::Hsi:
        return m_hsi_on == 0 ? 0 : m_hsi_on + d; // on and ready out of reset
    case Source::Hse:
        return m_hse_on == never || m_params.hse_hz <= 0 ? never : m_hse_on + d;
    // The PLL can start to lock only when its input is ready. With delay 64, HSE enabled at 1000
    // and the PLL at 1010, HSE is ready at 1064 and the PLL at 1128. If either was not enabled the
    // answer is `never`. The recursion goes one level deep, as the input is HSI or HSE.
    case Source::Pll: {
        const Source in = PLLCFGR.PLLSRC.test(word(m_pllcfgr)) ? Source::Hse : Source::Hsi;
        const uint64_t src = ready_at(in);
        return m_pll_on == never || src == never ? never : std::max(m_pll_on, src) + d;
    }
    }
    return never;
}

double Rcc::source_hz(Source s) const {
    if (s == Source::Hsi) {
        return m_params.hsi_hz;
    }
    if (s == Source::Hse) {
        return m_params.hse_hz;
    }
    // At the reset value this gives 16 MHz / 16 * 192 / 2 = 96 MHz. PLLP holds 0 to 3 for 2, 4, 6
    // and 8. PLLM 0 gives 0 Hz instead of a division by zero.
    const uint32_t cfg = word(m_pllcfgr);
    const double in = PLLCFGR.PLLSRC.test(cfg) ? m_params.hse_hz : m_params.hsi_hz;
    const uint32_t m = PLLCFGR.PLLM.get(cfg);
    const uint32_t n = PLLCFGR.PLLN.get(cfg);
    const uint32_t p = 2 * (PLLCFGR.PLLP.get(cfg) + 1);
    return m == 0 ? 0 : in / m * n / p;
}

double Rcc::hclk_for(Source s, uint32_t cfgr) const {
    // Values below 8 leave the clock undivided. HPRE 12 picks shifts[4] = 6, a division by 64.
    const uint32_t hpre = CFGR.HPRE.get(cfgr);
    static constexpr unsigned shifts[] = {1, 2, 3, 4, 6, 7, 8, 9}; // /2 ... /512, 32 skipped
    const double div = hpre < 8 ? 1.0 : static_cast<double>(1U << shifts[hpre - 8]);
    return source_hz(s) / div;
}

// While a switch waits, m_switch_at is `never` or a later cycle and the old source still runs the
// system.
Rcc::Source Rcc::system_source(uint64_t t) const {
    return t >= m_switch_at ? m_to : m_from;
}

double Rcc::sysclk_hz(uint64_t t) const {
    return source_hz(system_source(t));
}

// Cycle t selects only the source; the prescaler and PLL settings are those held now, even when t
// lies ahead.
double Rcc::hclk_hz(uint64_t t) const {
    return hclk_for(system_source(t));
}

double Rcc::pclk_hz(int bus, uint64_t t) const {
    const uint32_t cfgr = word(m_cfgr);
    const uint32_t ppre = bus == 2 ? CFGR.PPRE2.get(cfgr) : CFGR.PPRE1.get(cfgr);
    // 0xx: HCLK; 100 to 111: HCLK / 2, 4, 8, 16.
    return ppre < 4 ? hclk_hz(t) : hclk_hz(t) / static_cast<double>(1U << (ppre - 3));
}

double Rcc::uart_kernel_hz(unsigned index, int bus, uint64_t t) const {
    switch (DCKCFGR2.UARTSEL.get(peek(DCKCFGR2), index)) {
    case 1:
        return sysclk_hz(t);
    case 2:
        return m_params.hsi_hz;
    case 3:
        return lse_hz;
    default:
        return pclk_hz(bus, t);
    }
}

void Rcc::plan_switch(uint64_t t) {
    if (t >= m_switch_at) {
        return; // done: the source runs the system
    }
    // The switch completes when the selected source is ready, however late
    // its enable comes.
    const uint64_t ready = ready_at(m_to);
    // A source that is ready already takes over at t itself. One not yet enabled leaves the switch
    // open, and a later write to CR or PLLCFGR plans it again.
    m_switch_at = ready == never ? never : std::max(t, ready);
    if (m_to == Source::Pll) {
        check_pll();
    }
    // The cycle passed may lie in the future, and the call can come again with another cycle when
    // the switch is replanned, so a listener has to take the newest one.
    if (clock_changed && m_switch_at != never && m_to != m_from) {
        clock_changed(m_switch_at, hclk_for(m_to), m_to);
    }
}

void Rcc::check_pll() {
    const uint32_t cfg = word(m_pllcfgr);
    // A configuration counts as reported only once `warned` has been called with it, so one found
    // while no callback is set can still be reported later.
    if (cfg == m_pll_warned) {
        return;
    }
    const bool hse = PLLCFGR.PLLSRC.test(cfg);
    const double in = hse ? m_params.hse_hz : m_params.hsi_hz;
    const uint32_t m = PLLCFGR.PLLM.get(cfg);
    const uint32_t n = PLLCFGR.PLLN.get(cfg);
    std::string out;
    auto add = [&](const std::string &s) { out += (out.empty() ? "" : ", ") + s; };
    auto mhz = [](double hz) { return fmt::format("{:g} MHz", hz / 1e6); };
    if (m < 2) {
        add(fmt::format("PLLM {} (2 to 63)", m));
    }
    // Guards the division. PLLM 1 passes here and can collect range messages on top of the one
    // above. For example HSI 16 MHz with PLLM 16, PLLN 450 and PLLP /2 has a good input of 1 MHz,
    // but lists both the VCO output of 450 MHz and the PLL output of 225 MHz.
    if (m > 0) {
        const double vin = in / m;
        const double vout = vin * n;
        if (vin < vco_in_min || vin > vco_in_max) {
            add(fmt::format("VCO input {} ({} / PLLM {}; 1 to 2 MHz)", mhz(vin),
                            hse ? "HSE" : "HSI", m));
        }
        if (vout < vco_out_min || vout > vco_out_max) {
            add(fmt::format("VCO output {} (PLLN {}; 100 to 432 MHz)", mhz(vout), n));
        }
        if (source_hz(Source::Pll) > sysclk_max) {
            add(fmt::format("PLL output {} (SYSCLK at most 216 MHz)", mhz(source_hz(Source::Pll))));
        }
    }
    if (out.empty() || !warned) {
        return;
    }
    m_pll_warned = cfg;
    const double hz = source_hz(Source::Pll);
    warned(fmt::format("RCC: the PLL configuration PLLCFGR 0x{:08X} is outside the chip's ranges "
                       "({}); what the chip does is undefined: {}",
                       cfg, out,
                       hz > 0 ? "times are estimated at " + mhz(hz) + " as configured"
                              : "the time base keeps the clock it had"));
}

uint32_t Rcc::current(const Reg &r, uint32_t stored) const {
    const uint64_t t = now();
    if (r.offset == CR) {
        // The ready flags follow their enables; PLLI2S and PLLSAI never lock.
        auto ready = [&](const Field &on, Source s) {
            // The enable bit is tested as well as the cycle, so a flag drops at once when its
            // oscillator is switched off.
            return on.test(stored) && ready_at(s) <= t ? 1U : 0U;
        };
        uint32_t v = stored & ~(CR.HSIRDY.mask() | CR.HSERDY.mask() | CR.PLLRDY.mask() |
                                CR.PLLI2SRDY.mask() | CR.PLLSAIRDY.mask());
        v |= CR.HSIRDY.bits(ready(CR.HSION, Source::Hsi));
        v |= CR.HSERDY.bits(ready(CR.HSEON, Source::Hse));
        v |= CR.PLLRDY.bits(ready(CR.PLLON, Source::Pll));
        return v;
    }
    if (r.offset == CFGR) {
        return CFGR.SWS.put(stored, static_cast<uint32_t>(system_source(t)));
    }
    return stored;
}

void Rcc::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    const uint64_t t = now();
    if (r.offset == CR) {
        uint32_t &cr = word(m_cr);
        // The oscillator that clocks the system cannot be switched off.
        const Source sys = system_source(t);
        const Source pll_in = PLLCFGR.PLLSRC.test(word(m_pllcfgr)) ? Source::Hse : Source::Hsi;
        // Puts a cleared enable back when its oscillator runs the system directly or feeds the PLL
        // that does. With SYSCLK on the PLL from HSE, HSEON and PLLON stay set while HSION can be
        // cleared. This must come before follow(), which has to see the corrected word, or a
        // refused switch-off would count as a real one.
        auto keep = [&](const Field &on, Source s) {
            if (on.test(before) && !on.test(cr) &&
                (sys == s || (sys == Source::Pll && pll_in == s))) {
                cr |= on.mask();
            }
        };
        keep(CR.HSION, Source::Hsi);
        keep(CR.HSEON, Source::Hse);
        keep(CR.PLLON, Source::Pll);
        follow(CR.HSION, before, cr, t, m_hsi_on);
        follow(CR.HSEON, before, cr, t, m_hse_on);
        follow(CR.PLLON, before, cr, t, m_pll_on);
        if (CR.PLLON.test(cr) && !CR.PLLON.test(before)) {
            check_pll();
        }
        plan_switch(t);
        return;
    }
    if (r.offset == PLLCFGR) {
        plan_switch(t);
        return;
    }
    if (r.offset == CFGR) {
        const Source was = system_source(t);
        // The core clock before this write: the old prescaler.
        const double old_hclk = hclk_for(was, before);
        const auto want = static_cast<Source>(CFGR.SW.get(word(m_cfgr)));
        // Also true when the same source is selected again while its switch is still waiting.
        // Setting m_switch_at to `never` keeps plan_switch() from taking the switch as done.
        if (want != m_to || t < m_switch_at) {
            // A selection of the reserved value 3 is ignored.
            if (static_cast<uint32_t>(want) < 3) {
                m_from = was;
                m_to = want;
                m_switch_at = never;
            }
        }
        // The new prescaler acts at once on the source still running, ahead of any switch in the
        // same write. From HSI at 16 MHz, a write of HPRE 8 with SW set to the PLL first reports 8
        // MHz at t, and plan_switch() then reports the PLL's clock.
        const double new_hclk = hclk_for(was);
        if (clock_changed && new_hclk != old_hclk) {
            clock_changed(t, new_hclk, was); // the prescaler changed now
        }
        plan_switch(t);
        return;
    }
    if (reset_asserted && (r.offset >= AHB1RSTR && r.offset <= apb2rstr)) {
        // Only bits going from 0 to 1 count: with 0x1 held, writing 0x3 reports 0x2. Releasing a
        // reset reports nothing.
        const uint32_t rising = value & mask & ~before;
        if (rising != 0) {
            reset_asserted(r.offset, rising);
        }
    }
}

} // namespace tarvex::emu
