/*
 * Models a serial port whose sending and receiving are worked out from the cycle count on demand.
 * Reads of ISR and RDR, register writes, new input and the scheduler's advance first call
 * catch_up, which plays the frames that ended since the last call into m_state. The status bits
 * are derived from that state, and update_line turns them into interrupts. next_event reports the
 * next cycle at which the state can change, so that an enabled interrupt comes on time.
 */
#include "devices/usart.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tarvex::emu {

Usart::Usart(std::string name)
    : Device(std::move(name), 0x400,
             {
                 {CR1, "CR1"},
                 {CR2, "CR2"},
                 {CR3, "CR3"},
                 {BRR, "BRR"},
                 {GTPR, "GTPR"},
                 {RTOR, "RTOR"},
                 {RQR, "RQR"},
                 {ISR, "ISR"},
                 {ICR, "ICR"},
                 {RDR, "RDR"},
                 {TDR, "TDR"},
             })
    , m_cr1(index_of("CR1")) {}

// Input bytes still queued in m_state are dropped too; the interrupt line and the callbacks stay
// connected.
void Usart::reset() {
    Device::reset();
    m_state = {};
    m_raised = false;
}

// Counts in half bits so that 0.5 and 1.5 stop bits stay whole numbers. With 8 data bits, 1 stop
// bit, BRR 434 and one cycle per tick: 2 * (1 + 8) + 2 = 20 halves, 20 * 434 / 2 = 4340 cycles.
uint64_t Usart::frame_cycles(uint64_t t) const {
    const uint32_t cr1 = word(m_cr1);
    const uint32_t brr = peek(BRR);
    // Bits of the data with the parity: M1 M0 00 is 8, 01 is 9, 10 is 7.
    const unsigned data = CR1.M1.test(cr1) ? 7 : CR1.M0.test(cr1) ? 9 : 8;
    static constexpr unsigned stop_halves[] = {2, 1, 4, 3}; // 1, 0.5, 2, 1.5 stop bits
    const unsigned halves = 2 * (1 + data) + stop_halves[CR2.STOP.get(peek(CR2))];
    // With OVER8 the low three bits of BRR are the fraction in eighths: 0xD1 gives 13 * 8 + 1 =
    // 105 ticks.
    const uint32_t bit_ticks =
        CR1.OVER8.test(cr1) ? (brr >> 4) * 8 + (brr & 7U) : Brr::BRR.get(brr);
    const double per_tick = ticks ? ticks(t) : 1.0;
    // A BRR of 0 counts as one tick per bit, so a frame still takes time.
    const double cycles = halves * std::max<uint32_t>(bit_ticks, 1) * per_tick / 2;
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(cycles)));
}

// Const because reads need it too. Time never runs backwards here: an earlier t leaves the state
// alone.
void Usart::catch_up(uint64_t t) const {
    State &s = m_state;
    if (t < s.at) {
        return;
    }
    // TX: the waiting byte moves to the shift register as the frame before
    // it ends; TC once the last frame ended with TDR empty.
    while (s.shifting && s.shift_end <= t) {
        if (s.tdr_full) {
            s.tdr_full = false;
            // The next frame starts where the last one ended, not at t, so a late call does not
            // stretch the timing.
            s.shift_end += frame_cycles(s.shift_end);
        } else {
            s.shifting = false;
            s.tc = true;
        }
    }
    // RX: each frame that ended is RXNE, or an overrun while RXNE stands
    // (the byte is lost; with OVRDIS without ORE).
    while (!s.rx.empty() && receiver_on() && s.rx_end <= t) {
        const uint64_t end = s.rx_end;
        if (!s.rxne) {
            s.rdr = s.rx.front();
            s.rxne = true;
        } else if (!CR3.OVRDIS.test(peek(CR3))) {
            s.ore = true;
        }
        s.rx.pop_front();
        if (!s.rx.empty()) {
            s.rx_end = end + frame_cycles(end);
        } else {
            s.idle_due = true; // a frame of idle line after the last byte
            s.idle_at = end + frame_cycles(end);
        }
    }
    // Checked after the receive loop, which may just have set idle_at to a cycle that has also
    // passed.
    if (s.idle_due && s.idle_at <= t) {
        s.idle_due = false;
        s.idle = true;
    }
    s.at = t;
}

uint32_t Usart::status() const {
    const State &s = m_state;
    const uint32_t cr1 = word(m_cr1);
    uint32_t v = 0;
    v |= ISR.ORE.bits(s.ore ? 1 : 0);
    v |= ISR.IDLE.bits(s.idle ? 1 : 0);
    v |= ISR.RXNE.bits(s.rxne ? 1 : 0);
    v |= ISR.TC.bits(s.tc ? 1 : 0);
    v |= ISR.TXE.bits(s.tdr_full ? 0 : 1);
    v |= ISR.BUSY.bits(!s.rx.empty() && receiver_on() ? 1 : 0); // a frame arriving
    v |= ISR.TEACK.bits(CR1.UE.test(cr1) && CR1.TE.test(cr1) ? 1 : 0);
    v |= ISR.REACK.bits(CR1.UE.test(cr1) && CR1.RE.test(cr1) ? 1 : 0);
    return v;
}

bool Usart::asserted() const {
    const uint32_t cr1 = word(m_cr1);
    const uint32_t isr = status();
    // An overrun interrupts through RXNEIE as well as EIE.
    const bool errors = CR1.RXNEIE.test(cr1) || CR3.EIE.test(peek(CR3));
    return (CR1.TXEIE.test(cr1) && ISR.TXE.test(isr)) || (CR1.TCIE.test(cr1) && ISR.TC.test(isr)) ||
           (CR1.RXNEIE.test(cr1) && ISR.RXNE.test(isr)) ||
           (CR1.IDLEIE.test(cr1) && ISR.IDLE.test(isr)) || (errors && ISR.ORE.test(isr));
}

uint32_t Usart::current(const Reg &r, uint32_t stored) const {
    // Only the status and the received byte move with time (the frame's
    // length reads the other registers while the state is caught up).
    if (r.offset == ISR) {
        catch_up(now());
        return status();
    }
    if (r.offset == RDR) {
        catch_up(now());
        return m_state.rdr;
    }
    return stored;
}

void Usart::read_cleared(const Reg &r) {
    if (r.offset == RDR) {
        m_state.rxne = false;
        update_line();
    }
}

// Raises only when the condition becomes true. While any enabled source stands, a further one
// raises nothing; once all are cleared, the next raises again.
void Usart::update_line() {
    if (!asserted()) {
        m_raised = false;
    } else if (!m_raised) {
        m_raised = true;
        m_line.raise();
    }
}

void Usart::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    const uint64_t t = now();
    State &s = m_state;
    // Must come before catch_up: the receiver already counts as on, and an old rx_end would
    // deliver the waiting byte at once.
    if (r.offset == CR1 && !(CR1.UE.test(before) && CR1.RE.test(before)) && receiver_on() &&
        !s.rx.empty()) {
        s.rx_end = t + frame_cycles(t); // the input that waited starts now
    }
    catch_up(t);
    const uint32_t bits = value & mask;
    if (r.offset == TDR) {
        if (!transmitter_on()) {
            if (warned) {
                warned(fmt::format("{}: TDR written while the transmitter is off (UE or TE "
                                   "clear): the byte is not sent",
                                   name()));
            }
        } else {
            if (s.tdr_full && warned) {
                warned(fmt::format("{}: TDR written while TXE was clear: the chip drops the "
                                   "byte that waited, the emulator sent both",
                                   name()));
            }
            s.tc = false;
            // The first byte goes straight to the shift register, so TXE stays set; only a second
            // one fills TDR.
            if (!s.shifting) {
                s.shift_end = t + frame_cycles(t);
                s.shifting = true;
            } else {
                s.tdr_full = true;
            }
            // The byte is handed over at the write, not at the end of its frame.
            if (sent) {
                sent(static_cast<uint8_t>(bits & 0xFFU));
            }
        }
    } else if (r.offset == ICR) {
        s.ore = s.ore && !ICR.ORECF.test(bits);
        s.idle = s.idle && !ICR.IDLECF.test(bits);
        s.tc = s.tc && !ICR.TCCF.test(bits);
    } else if (r.offset == RQR) {
        if (RQR.RXFRQ.test(bits)) {
            s.rxne = false;
        }
        if (RQR.TXFRQ.test(bits)) {
            s.tdr_full = false; // the waiting byte is discarded
        }
    } else if (r.offset == CR1) {
        if (!CR1.UE.test(cr1())) {
            // UE cleared: the block stops and its flags return to reset.
            s.shifting = s.tdr_full = false;
            s.tc = true;
            // The queued input is kept and starts again when the receiver is switched on.
            s.rxne = s.ore = s.idle = s.idle_due = false;
        }
    }
    // A write can enable an interrupt whose flag already stands, such as TXEIE with TDR empty.
    update_line();
}

void Usart::receive(std::string_view bytes, uint64_t t) {
    catch_up(t);
    State &s = m_state;
    if (s.rx.empty()) {
        // Bytes arriving during a frame just join the queue; only an idle line starts a new frame
        // time.
        s.rx_end = std::max(t, s.at) + frame_cycles(t);
    }
    s.rx.insert(s.rx.end(), bytes.begin(), bytes.end());
    s.idle_due = false;
}

std::optional<uint64_t> Usart::next_event() const {
    const State &s = m_state;
    const uint32_t cr1 = word(m_cr1);
    const bool any = CR1.TXEIE.test(cr1) || CR1.TCIE.test(cr1) || CR1.RXNEIE.test(cr1) ||
                     CR1.IDLEIE.test(cr1) || CR3.EIE.test(peek(CR3));
    // With no interrupt enabled nothing needs waking; the next access catches up.
    if (!any) {
        return std::nullopt;
    }
    // A read or receive may have caught up past a flag without updating the line; s.at makes the
    // event due at once.
    if (!m_raised && asserted()) {
        return s.at;
    }
    std::optional<uint64_t> first;
    auto at = [&first](uint64_t t) { first = first ? std::min(*first, t) : t; };
    if (s.shifting) {
        at(s.shift_end);
    }
    // With the receiver off catch_up leaves rx_end as it is, so the event would stay due without
    // end.
    if (!s.rx.empty() && receiver_on()) {
        at(s.rx_end);
    }
    if (s.idle_due) {
        at(s.idle_at);
    }
    return first;
}

void Usart::advance(uint64_t now) {
    catch_up(now);
    update_line();
}

} // namespace tarvex::emu
