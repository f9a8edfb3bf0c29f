/*
 * Decides which Armv7-M exception runs next, what a fault turns into, and what the stacked frame
 * and EXC_RETURN hold. Urgency is an int where lower wins: fixed exceptions are negative,
 * programmable ones 0 to 0xF0, unmasked thread code 256. Pending exceptions are filtered by their
 * enables, ranked by group and subpriority, then compared with the priority that the active
 * nesting and the masks give. The queries change nothing; activate on entry and deactivate on
 * return keep the nesting on which later answers depend.
 */
#include "cpu/exceptions.h"

#include <utility>

#include <fmt/format.h>

namespace tarvex::emu::exc {

std::string name(unsigned n) {
    switch (n) {
    case Reset:
        return "Reset";
    case NMI:
        return "NMI";
    case HardFault:
        return "HardFault";
    case MemManage:
        return "MemManage";
    case BusFault:
        return "BusFault";
    case UsageFault:
        return "UsageFault";
    case SVCall:
        return "SVCall";
    case DebugMonitor:
        return "DebugMonitor";
    case PendSV:
        return "PendSV";
    case SysTick:
        return "SysTick";
    default:
        break;
    }
    // 20 gives "IRQ 4"; a reserved number such as 7 falls through to "exception 7".
    if (n >= first_irq && n < count) {
        return fmt::format("IRQ {}", n - first_irq);
    }
    return fmt::format("exception {}", n);
}

unsigned Fault::exception() const {
    if ((status & ~cfsr::mmfsr) == 0) {
        return MemManage;
    }
    if ((status & cfsr::ufsr) == 0) {
        return BusFault;
    }
    return UsageFault;
}

std::string Fault::name() const {
    static constexpr std::pair<uint32_t, const char *> bits[] = {
        {cfsr::iaccviol, "IACCVIOL"},   {cfsr::daccviol, "DACCVIOL"},
        {cfsr::munstkerr, "MUNSTKERR"}, {cfsr::mstkerr, "MSTKERR"},
        {cfsr::mlsperr, "MLSPERR"},     {cfsr::ibuserr, "IBUSERR"},
        {cfsr::preciserr, "PRECISERR"}, {cfsr::impreciserr, "IMPRECISERR"},
        {cfsr::unstkerr, "UNSTKERR"},   {cfsr::stkerr, "STKERR"},
        {cfsr::lsperr, "LSPERR"},       {cfsr::undefinstr, "UNDEFINSTR"},
        {cfsr::invstate, "INVSTATE"},   {cfsr::invpc, "INVPC"},
        {cfsr::nocp, "NOCP"},           {cfsr::unaligned, "UNALIGNED"},
        {cfsr::divbyzero, "DIVBYZERO"},
    };
    // With several bits set, the first in table order names the fault; with none of them set, only
    // the class name is returned.
    for (const auto &[bit, text] : bits) {
        if ((status & bit) != 0) {
            return exc::name(exception()) + " " + text;
        }
    }
    return exc::name(exception());
}

void State::reset() {
    m_priority.fill(0);
    m_prigroup = 0;
    m_fault_enabled.reset();
    m_pending.reset();
    m_active.reset();
    m_irq_enabled.reset();
    // Clearing the size is enough, as entries at or beyond it are never read.
    m_current.size = 0;
}

void State::set_priority(unsigned n, uint8_t raw) {
    if (n > HardFault && n < count) {
        m_priority.at(n) = raw & priority_mask;
    }
}

int State::group_priority(unsigned n) const {
    if (n <= HardFault) {
        return n == Reset ? -3 : n == NMI ? -2 : -1;
    }
    // PRIGROUP g: bits [7:g+1] preempt, bits [g:0] order within a group.
    const unsigned group_mask = 0xFFU & ~((2U << m_prigroup) - 1U);
    // With PRIGROUP 4 the mask is 0xE0, so a raw 0x50 has group priority 0x40 and subpriority
    // 0x10.
    return static_cast<int>(m_priority.at(n) & group_mask);
}

int State::sub_priority(unsigned n) const {
    if (n <= HardFault) {
        return 0;
    }
    return static_cast<int>(m_priority.at(n) & ((2U << m_prigroup) - 1U));
}

void State::set_fault_enabled(unsigned n, bool on) {
    if (n == MemManage || n == BusFault || n == UsageFault) {
        m_fault_enabled.set(n, on);
    }
}

bool State::fault_enabled(unsigned n) const {
    return n < first_irq && m_fault_enabled.test(n);
}

int State::execution_priority(const Masks &m) const {
    int p = mask_priority(m);
    for (unsigned i = 0; i < m_current.size; ++i) { // the active ones, without a scan
        p = std::min(p, group_priority(m_current.items.at(i)));
    }
    return p;
}

int State::mask_priority(const Masks &m) const {
    int p = thread_priority;
    // A BASEPRI of zero masks nothing. The test comes before the grouping, so with PRIGROUP 4 a
    // BASEPRI of 0x10 still counts and masks from priority 0 down.
    if ((m.basepri & priority_mask) != 0) {
        const unsigned group_mask = 0xFFU & ~((2U << m_prigroup) - 1U);
        p = std::min(p, static_cast<int>(m.basepri & priority_mask & group_mask));
    }
    if ((m.primask & 1U) != 0) {
        p = std::min(p, 0);
    }
    if ((m.faultmask & 1U) != 0) {
        p = std::min(p, -1);
    }
    return p;
}

bool State::enabled(unsigned n) const {
    switch (n) {
    case MemManage:
    case BusFault:
    case UsageFault:
        return m_fault_enabled.test(n);
    default:
        return n < first_irq || m_irq_enabled.test(n - first_irq);
    }
}

std::optional<unsigned> State::highest_pending() const {
    std::optional<unsigned> best;
    // Only the set bits: this runs at every exception entry and return.
    for (size_t i = m_pending._Find_first(); i < count; i = m_pending._Find_next(i)) {
        const auto n = static_cast<unsigned>(i);
        if (!enabled(n)) {
            continue;
        }
        // The scan goes up in number and replaces only on a strictly better priority, so a full
        // tie keeps the lower number.
        if (!best || group_priority(n) < group_priority(*best) ||
            (group_priority(n) == group_priority(*best) && sub_priority(n) < sub_priority(*best))) {
            best = n;
        }
    }
    return best;
}

std::optional<unsigned> State::pending_vector(const Masks &m) const {
    const auto n = highest_pending();
    // Compares with the masks alone, so an active exception does not hide the pending one.
    if (n && group_priority(*n) < mask_priority({0, m.faultmask, m.basepri})) {
        return n;
    }
    return std::nullopt;
}

std::optional<unsigned> State::next(const Masks &m) const {
    const auto n = highest_pending();
    // Testing one candidate is enough, since no other enabled pending exception has a better group
    // priority. An equal one does not preempt.
    if (n && group_priority(*n) < execution_priority(m)) {
        return n;
    }
    return std::nullopt;
}

bool State::precedes(unsigned a, unsigned b) const {
    if (group_priority(a) != group_priority(b)) {
        return group_priority(a) < group_priority(b);
    }
    if (sub_priority(a) != sub_priority(b)) {
        return sub_priority(a) < sub_priority(b);
    }
    return a < b;
}

bool State::can_take(unsigned n) const {
    return enabled(n);
}

uint32_t State::fp_ready(const Masks &m) const {
    const int p = execution_priority(m);
    uint32_t bits = p > -1 ? fpccr::hfrdy : 0U;
    for (const auto &[n, bit] : {std::pair{MemManage, fpccr::mmrdy}, {BusFault, fpccr::bfrdy}}) {
        // Under PRIMASK p is at most 0, which no configurable priority is below, so neither bit is
        // set then.
        if (enabled(n) && p > group_priority(n)) {
            bits |= bit;
        }
    }
    return bits;
}

Taken State::resolve_fault(unsigned configurable, const Masks &m) const {
    const int now = execution_priority(m);
    // The comparison is strict: a UsageFault at 0x20 raised while running at 0x20 fails it and
    // escalates to HardFault.
    if (configurable != HardFault && enabled(configurable) && group_priority(configurable) < now) {
        return {Taken::Kind::Exception, configurable, false};
    }
    // At -1 or below (HardFault or NMI active, or FAULTMASK set) HardFault cannot preempt either,
    // which leaves lockup.
    if (now > -1) {
        return {Taken::Kind::Exception, HardFault, configurable != HardFault};
    }
    return {Taken::Kind::Lockup, 0, false};
}

void State::activate(unsigned n) {
    m_pending.reset(n);
    m_active.set(n);
    if (m_current.size < m_current.items.size()) {
        m_current.items.at(m_current.size++) = static_cast<uint8_t>(n);
    }
}

void State::deactivate(unsigned n) {
    m_active.reset(n);
    // Searches from the innermost entry and closes the gap, as the exception need not be on top:
    // removing 20 from 14, 20, 30 leaves 14, 30.
    for (unsigned i = m_current.size; i > 0; --i) {
        if (m_current.items.at(i - 1) == n) {
            for (unsigned j = i - 1; j + 1 < m_current.size; ++j) {
                m_current.items.at(j) = m_current.items.at(j + 1);
            }
            --m_current.size;
            break;
        }
    }
}

Frame push_frame(uint32_t sp, const std::array<uint32_t, 8> &regs, bool stkalign, bool extended) {
    Frame f;
    const bool align = stkalign || extended;
    f.extended = extended;
    f.padded = align && (sp & 4U) != 0;
    // Rounding down makes the padding: an aligned basic frame from 0x20001004 goes to 0x20000FE4,
    // then 0x20000FE0.
    f.sp = (sp - frame_bytes(extended)) & (align ? ~7U : ~3U);
    f.words = regs;
    f.words[6] &= ~1U; // the return address is a halfword address
    // Bit 9 is cleared first, so a value already in xPSR cannot pass for padding.
    f.words[7] = (regs[7] & ~xpsr_padded) | (f.padded ? xpsr_padded : 0U);
    return f;
}

uint32_t pop_sp(uint32_t frame_sp, uint32_t xpsr, bool stkalign, bool extended) {
    const uint32_t sp = frame_sp + frame_bytes(extended);
    // Undoes push_frame's rounding: 0x20000FE0 + 0x20 is 0x20001000, and bit 2 brings back
    // 0x20001004.
    return (stkalign || extended) && (xpsr & xpsr_padded) != 0 ? sp | 4U : sp;
}

uint32_t exc_return_value(bool from_thread, bool process_sp, bool extended) {
    // Handler mode always uses the main stack, so `process_sp` counts only when coming from thread
    // mode.
    uint32_t v = !from_thread ? 0xFFFFFFF1U : process_sp ? 0xFFFFFFFDU : 0xFFFFFFF9U;
    return extended ? v & ~0x10U : v;
}

std::optional<ExcReturn> decode_exc_return(uint32_t value) {
    // Stricter than is_exc_return: 0xFFFFFF11 has that prefix but is refused here. Bit 4 is left
    // out of the test because it selects the frame type.
    if ((value & 0xFFFFFFE0U) != 0xFFFFFFE0U) {
        return std::nullopt;
    }
    ExcReturn r;
    r.extended = (value & 0x10U) == 0;
    switch (value & 0xFU) {
    case 0x1:
        break;
    case 0x9:
        r.to_thread = true;
        break;
    case 0xD:
        r.to_thread = true;
        r.process_sp = true;
        break;
    default:
        return std::nullopt;
    }
    return r;
}

} // namespace tarvex::emu::exc
