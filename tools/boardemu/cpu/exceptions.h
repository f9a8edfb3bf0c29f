// The Armv7-M exception model as pure state: what is pending and active,
// which exception the core takes next (priorities with the PRIGROUP split,
// masking by PRIMASK, FAULTMASK and BASEPRI), how a fault escalates, the
// stack frame and EXC_RETURN. No engine here: the machine does entry and
// return around Unicorn with these rules, so they are tested on their own.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvex::emu::exc {

// Exception numbers (IPSR values).
enum Number : unsigned {
    Reset = 1,
    NMI = 2,
    HardFault = 3,
    MemManage = 4,
    BusFault = 5,
    UsageFault = 6,
    SVCall = 11,
    DebugMonitor = 12,
    PendSV = 14,
    SysTick = 15,
    first_irq = 16,
};

inline constexpr unsigned irq_lines = 97; // the device's interrupt lines, as in its vector table
inline constexpr unsigned count = first_irq + irq_lines;
// The device implements the top four bits of each priority byte.
inline constexpr uint8_t priority_mask = 0xF0;
// Execution priority with nothing active and no mask: below every priority.
inline constexpr int thread_priority = 256;

// "SysTick", "IRQ 5", ...
std::string name(unsigned n);

// The configurable fault status register (CFSR), HFSR and the CCR bits the
// core's behaviour follows. Their positions are named here only: the SCB's
// register fields (devices/scb.h) are built from these, since this model is
// pure code that must not depend on a device.
namespace cfsr {
// MMFSR, the MemManage status byte.
inline constexpr uint32_t mmfsr = 0x000000FF;
inline constexpr uint32_t iaccviol = 1U << 0;
inline constexpr uint32_t daccviol = 1U << 1;
inline constexpr uint32_t munstkerr = 1U << 3;
inline constexpr uint32_t mstkerr = 1U << 4;
inline constexpr uint32_t mlsperr = 1U << 5; // lazy FP state preservation
inline constexpr uint32_t mmarvalid = 1U << 7;
// BFSR, the BusFault status byte.
inline constexpr uint32_t ibuserr = 1U << 8;
inline constexpr uint32_t preciserr = 1U << 9;
inline constexpr uint32_t impreciserr = 1U << 10;
inline constexpr uint32_t unstkerr = 1U << 11;
inline constexpr uint32_t stkerr = 1U << 12;
inline constexpr uint32_t lsperr = 1U << 13; // lazy FP state preservation
inline constexpr uint32_t bfarvalid = 1U << 15;
// UFSR, the UsageFault status halfword.
inline constexpr uint32_t ufsr = 0xFFFF0000;
inline constexpr uint32_t undefinstr = 1U << 16;
inline constexpr uint32_t invstate = 1U << 17;
inline constexpr uint32_t invpc = 1U << 18;
inline constexpr uint32_t nocp = 1U << 19;
inline constexpr uint32_t unaligned = 1U << 24;
inline constexpr uint32_t divbyzero = 1U << 25;
} // namespace cfsr
namespace hfsr {
inline constexpr uint32_t vecttbl = 1U << 1;
inline constexpr uint32_t forced = 1U << 30;
inline constexpr uint32_t debugevt = 1U << 31;
} // namespace hfsr
namespace ccr {
inline constexpr uint32_t usersetmpend = 1U << 1; // STIR open to unprivileged code
inline constexpr uint32_t unalign_trp = 1U << 3;
inline constexpr uint32_t div_0_trp = 1U << 4;
inline constexpr uint32_t stkalign = 1U << 9;
} // namespace ccr
// FPCCR: how the core keeps the FP context of an exception's frame. With
// LSPEN an entry only reserves the space (LSPACT, the address in FPCAR) and
// the registers are written when an FP instruction first needs them.
namespace fpccr {
inline constexpr uint32_t lspact = 1U << 0;
inline constexpr uint32_t user = 1U << 1;
inline constexpr uint32_t thread = 1U << 3;
inline constexpr uint32_t hfrdy = 1U << 4;
inline constexpr uint32_t mmrdy = 1U << 5;
inline constexpr uint32_t bfrdy = 1U << 6;
inline constexpr uint32_t monrdy = 1U << 8;
inline constexpr uint32_t lspen = 1U << 30;
inline constexpr uint32_t aspen = 1U << 31;
// What an entry that reserves the space records.
inline constexpr uint32_t entry_bits = lspact | user | thread | hfrdy | mmrdy | bfrdy | monrdy;
} // namespace fpccr

// The regions of the default memory map the core never executes from
// (Peripheral, Device, System): a fetch there is a MemManage IACCVIOL; from
// an executable region where nothing answers it is a BusFault IBUSERR.
constexpr bool execute_never(uint32_t addr) {
    return (addr >= 0x40000000U && addr < 0x60000000U) || addr >= 0xA0000000U;
}

// A fault the core raises, as its status bit in CFSR and the fault class
// that owns that bit (MemManage, BusFault or UsageFault by bit position).
struct Fault {
    uint32_t status = 0;             // one cfsr:: bit
    std::optional<uint32_t> address; // MMFAR/BFAR, where precise
    unsigned exception() const;      // MemManage, BusFault or UsageFault
    std::string name() const;        // "UsageFault UNDEFINSTR"
};

// How the core ends up handling a fault or a supervisor call.
struct Taken {
    enum class Kind { Exception, Lockup } kind = Kind::Exception;
    unsigned exception = 0; // the exception taken (HardFault when escalated)
    bool escalated = false; // HFSR.FORCED
};

// PRIMASK, FAULTMASK and BASEPRI: the core's registers, which the engine
// holds; read where a decision needs them.
struct Masks {
    uint32_t primask = 0;
    uint32_t faultmask = 0;
    uint32_t basepri = 0;
};

// What the core keeps of its exceptions besides the masks: the storage
// behind the NVIC's registers and the SCB's ICSR, SHCSR, SHPR and
// AIRCR.PRIGROUP, which read and change it directly.
class State {
public:
    State() { reset(); }
    void reset();

    // Priorities: raw bytes as written to SHPR/NVIC_IPR (only the
    // implemented bits kept), and the effective value of each exception.
    void set_priority(unsigned n, uint8_t raw); // ignored for Reset, NMI, HardFault
    uint8_t raw_priority(unsigned n) const { return m_priority.at(n); }
    void set_prigroup(unsigned g) { m_prigroup = g & 7U; }
    unsigned prigroup() const { return m_prigroup; }
    int group_priority(unsigned n) const; // the preempting part; negative for fixed ones
    int sub_priority(unsigned n) const;

    // SHCSR's enables of MemManage, BusFault and UsageFault (others ignored),
    // NVIC's of the lines.
    void set_fault_enabled(unsigned n, bool on);
    bool fault_enabled(unsigned n) const;
    void set_irq_enabled(unsigned line, bool on) { m_irq_enabled.set(line, on); }
    bool irq_enabled(unsigned line) const { return m_irq_enabled.test(line); }

    void set_pending(unsigned n, bool on = true) { m_pending.set(n, on); }
    bool pending(unsigned n) const { return m_pending.test(n); }
    bool any_pending() const { return m_pending.any(); }
    bool irq_pending() const { return (m_pending >> first_irq).any(); }
    bool active(unsigned n) const { return m_active.test(n); }
    bool any_active() const { return m_active.any(); }
    unsigned active_count() const { return static_cast<unsigned>(m_active.count()); }

    // The priority the core runs at: active exceptions and the masks.
    int execution_priority(const Masks &m) const;
    // The pending exception the core takes now, if any: enabled, and with a
    // group priority above the execution priority. Ties go to the lower
    // subpriority, then the lower number.
    std::optional<unsigned> next(const Masks &m) const;
    // The pending exception of highest priority whether or not it can
    // preempt now (ICSR.VECTPENDING).
    std::optional<unsigned> highest_pending() const;
    // ICSR.VECTPENDING: the highest pending exception unless BASEPRI or
    // FAULTMASK masks it; PRIMASK does not hide it (the Cortex-M7
    // programming manual, ICSR: "includes the effect of the BASEPRI and
    // FAULTMASK registers, but not any effect of the PRIMASK register").
    std::optional<unsigned> pending_vector(const Masks &m) const;
    // Whether exception a is taken before b when both are pending (a late
    // arrival against the exception being entered): the group priority,
    // then the subpriority, then the lower number.
    bool precedes(unsigned a, unsigned b) const;
    // Whether an exception of this number can ever be taken as things are
    // configured (enabled and pending would do).
    bool can_take(unsigned n) const;
    // FPCCR's HFRDY, MMRDY and BFRDY as an entry records them: whether that
    // fault could be taken at the execution priority before the entry (for
    // a fault of the lazy preservation that comes later).
    uint32_t fp_ready(const Masks &m) const;

    // A fault raised by the instruction now executing: the configurable
    // fault when it is enabled and its priority preempts, else HardFault
    // (FORCED), else lockup. Updates no status register.
    Taken resolve_fault(unsigned configurable, const Masks &m) const;
    // An SVC instruction: SVCall if it preempts, else escalated the same way.
    Taken resolve_svc(const Masks &m) const { return resolve_fault(SVCall, m); }

    // Entry and return bookkeeping.
    void activate(unsigned n);
    void deactivate(unsigned n);

    // Handler mode's exception (IPSR): the most recently activated one.
    unsigned current() const { return m_current.empty() ? 0 : m_current.back(); }

private:
    bool enabled(unsigned n) const;
    // The priority the masks alone raise execution to.
    int mask_priority(const Masks &m) const;

    std::array<uint8_t, count> m_priority{};
    unsigned m_prigroup = 0;
    std::bitset<count> m_pending;
    std::bitset<count> m_active;
    std::bitset<irq_lines> m_irq_enabled;
    std::bitset<first_irq> m_fault_enabled;
    // The nesting, innermost last (IPSR on each return).
    struct Stack {
        std::array<uint8_t, count> items{};
        unsigned size = 0;
        bool empty() const { return size == 0; }
        unsigned back() const { return items.at(size - 1); }
    } m_current;
};

// A return from exception n clears FAULTMASK, unless n is NMI.
constexpr bool return_clears_faultmask(unsigned n) {
    return n != NMI;
}

// An exception line, as a device that raises one holds it: pends
// exception `number` in the state the board wired it to.
struct Line {
    State *state = nullptr;
    unsigned number = 0;
    void raise() const {
        if (state != nullptr) {
            state->set_pending(number);
        }
    }
};

// The 8-word frame the core pushes on entry (r0-r3, r12, lr, return
// address, xPSR), and where it lands. The extended frame (CONTROL.FPCA set)
// has S0-S15, FPSCR and a reserved word above those 8.
struct Frame {
    uint32_t sp = 0;                 // the new stack pointer (frame base)
    std::array<uint32_t, 8> words{}; // from sp upwards
    bool padded = false;             // 4 bytes of alignment padding above it
    bool extended = false;
};
// `regs` are r0, r1, r2, r3, r12, lr, the return address and xPSR.
// With `stkalign` (CCR.STKALIGN, set at reset on this core) the frame is
// 8-byte aligned, and xPSR bit 9 records the padding; an extended frame is
// aligned so whatever STKALIGN says.
Frame push_frame(uint32_t sp, const std::array<uint32_t, 8> &regs, bool stkalign,
                 bool extended = false);
// The stack pointer after popping a frame at `frame_sp` whose stacked
// xPSR is `xpsr`.
uint32_t pop_sp(uint32_t frame_sp, uint32_t xpsr, bool stkalign, bool extended = false);

inline constexpr uint32_t frame_size = 0x20;
inline constexpr uint32_t extended_frame_size = 0x68;
// S0-S15 and FPSCR, from frame_size up in an extended frame.
inline constexpr unsigned fp_words = 17;
constexpr uint32_t frame_bytes(bool extended) {
    return extended ? extended_frame_size : frame_size;
}
inline constexpr uint32_t xpsr_padded = 1U << 9;
inline constexpr uint32_t xpsr_thumb = 1U << 24;

// EXC_RETURN: the value in LR on entry, and what a return with it means.
struct ExcReturn {
    bool to_thread = false;  // else handler mode
    bool process_sp = false; // frame on the process stack (thread only)
    bool extended = false;   // frame with FP state (bit 4 clear)
};
inline constexpr uint32_t exc_return_prefix = 0xFFFFFF00;
// Whether a branch target is an EXC_RETURN value (in handler mode).
inline bool is_exc_return(uint32_t target) {
    return (target & exc_return_prefix) == exc_return_prefix;
}
uint32_t exc_return_value(bool from_thread, bool process_sp, bool extended);
// Valid encodings only (F1, F9, FD and E1, E9, ED); otherwise nothing, and
// the core raises UsageFault INVPC.
std::optional<ExcReturn> decode_exc_return(uint32_t value);

} // namespace tarvex::emu::exc
