// A USART or UART of the chip (USART1 to 3 and 6, UART4, 5, 7 and 8 share
// the block): the control registers, the baud rate, the status flags and
// their clears, the receive and transmit data registers. One model for
// every port: where it sits, which bus clocks it, its interrupt line and
// its pins are the board's wiring (board.cpp).
//
// Time: a frame (start bit, 7 to 9 data bits with the parity, the stop
// bits) lasts BRR kernel-clock ticks a bit (BRR[15:4] * 8 + BRR[2:0] with
// OVER8), and the kernel clock's ticks are core cycles through `ticks`,
// which the board answers from RCC (the APB prescaler, or DCKCFGR2's
// choice of SYSCLK, HSI or LSE). A byte written to TDR goes to the shift
// register when it is free, and TXE, TC, RXNE, ORE and IDLE change at the
// cycle the line would make them change. As an event source the block
// tells the scheduler when its next change comes while any of its
// interrupts is enabled, and raises its line when the flags and their
// enables assert it, once each time they do.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cpu/exceptions.h"
#include "devices/device.h"
#include "devices/event_source.h"

namespace tarvex::emu {

class Usart : public Device, public EventSource {
public:
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;

    struct Cr1 : Register<0x00> {
        static constexpr Field UE{"UE", 0};
        static constexpr Field RE{"RE", 2};
        static constexpr Field TE{"TE", 3};
        static constexpr Field IDLEIE{"IDLEIE", 4};
        static constexpr Field RXNEIE{"RXNEIE", 5};
        static constexpr Field TCIE{"TCIE", 6};
        static constexpr Field TXEIE{"TXEIE", 7};
        static constexpr Field PEIE{"PEIE", 8};
        static constexpr Field PS{"PS", 9};
        static constexpr Field PCE{"PCE", 10};
        static constexpr Field WAKE{"WAKE", 11};
        static constexpr Field M0{"M0", 12};
        static constexpr Field MME{"MME", 13};
        static constexpr Field CMIE{"CMIE", 14};
        static constexpr Field OVER8{"OVER8", 15};
        static constexpr Field DEDT{"DEDT", 16, 5};
        static constexpr Field DEAT{"DEAT", 21, 5};
        static constexpr Field RTOIE{"RTOIE", 26};
        static constexpr Field EOBIE{"EOBIE", 27};
        static constexpr Field M1{"M1", 28};
        static constexpr Field fields[] = {UE,    RE,   TE,   IDLEIE, RXNEIE, TCIE, TXEIE,
                                           PEIE,  PS,   PCE,  WAKE,   M0,     MME,  CMIE,
                                           OVER8, DEDT, DEAT, RTOIE,  EOBIE,  M1};
    };
    struct Cr2 : Register<0x04> {
        static constexpr Field ADDM7{"ADDM7", 4};
        static constexpr Field LBDL{"LBDL", 5};
        static constexpr Field LBDIE{"LBDIE", 6};
        static constexpr Field LBCL{"LBCL", 8};
        static constexpr Field CPHA{"CPHA", 9};
        static constexpr Field CPOL{"CPOL", 10};
        static constexpr Field CLKEN{"CLKEN", 11};
        static constexpr Named stops[] = {{0, "1"}, {1, "0.5"}, {2, "2"}, {3, "1.5"}};
        static constexpr Field STOP{"STOP", 12, 2, FieldAccess::ReadWrite, stops};
        static constexpr Field LINEN{"LINEN", 14};
        static constexpr Field SWAP{"SWAP", 15};
        static constexpr Field RXINV{"RXINV", 16};
        static constexpr Field TXINV{"TXINV", 17};
        static constexpr Field DATAINV{"DATAINV", 18};
        static constexpr Field MSBFIRST{"MSBFIRST", 19};
        static constexpr Field ABREN{"ABREN", 20};
        static constexpr Field ABRMOD{"ABRMOD", 21, 2};
        static constexpr Field RTOEN{"RTOEN", 23};
        static constexpr Field ADD{"ADD", 24, 8};
        static constexpr Field fields[] = {ADDM7,   LBDL,     LBDIE, LBCL,   CPHA,  CPOL,
                                           CLKEN,   STOP,     LINEN, SWAP,   RXINV, TXINV,
                                           DATAINV, MSBFIRST, ABREN, ABRMOD, RTOEN, ADD};
    };
    struct Cr3 : Register<0x08> {
        static constexpr Field EIE{"EIE", 0};
        static constexpr Field IREN{"IREN", 1};
        static constexpr Field IRLP{"IRLP", 2};
        static constexpr Field HDSEL{"HDSEL", 3};
        static constexpr Field NACK{"NACK", 4};
        static constexpr Field SCEN{"SCEN", 5};
        static constexpr Field DMAR{"DMAR", 6};
        static constexpr Field DMAT{"DMAT", 7};
        static constexpr Field RTSE{"RTSE", 8};
        static constexpr Field CTSE{"CTSE", 9};
        static constexpr Field CTSIE{"CTSIE", 10};
        static constexpr Field ONEBIT{"ONEBIT", 11};
        static constexpr Field OVRDIS{"OVRDIS", 12};
        static constexpr Field DDRE{"DDRE", 13};
        static constexpr Field DEM{"DEM", 14};
        static constexpr Field DEP{"DEP", 15};
        static constexpr Field SCARCNT{"SCARCNT", 17, 3};
        static constexpr Field fields[] = {EIE,    IREN, IRLP, HDSEL, NACK,   SCEN,
                                           DMAR,   DMAT, RTSE, CTSE,  CTSIE,  ONEBIT,
                                           OVRDIS, DDRE, DEM,  DEP,   SCARCNT};
    };
    struct Brr : Register<0x0C> {
        static constexpr Field BRR{"BRR", 0, 16};
        static constexpr Field fields[] = {BRR};
    };
    struct Gtpr : Register<0x10> {
        static constexpr Field PSC{"PSC", 0, 8};
        static constexpr Field GT{"GT", 8, 8};
        static constexpr Field fields[] = {PSC, GT};
    };
    struct Rtor : Register<0x14> {
        static constexpr Field RTO{"RTO", 0, 24};
        static constexpr Field BLEN{"BLEN", 24, 8};
        static constexpr Field fields[] = {RTO, BLEN};
    };
    struct Rqr : Register<0x18> {
        static constexpr Field ABRRQ{"ABRRQ", 0, 1, wo};
        static constexpr Field SBKRQ{"SBKRQ", 1, 1, wo};
        static constexpr Field MMRQ{"MMRQ", 2, 1, wo};
        static constexpr Field RXFRQ{"RXFRQ", 3, 1, wo};
        static constexpr Field TXFRQ{"TXFRQ", 4, 1, wo};
        static constexpr Field fields[] = {ABRRQ, SBKRQ, MMRQ, RXFRQ, TXFRQ};
    };
    // The flags the model keeps (ORE, IDLE, RXNE, TC, TXE, BUSY, TEACK,
    // REACK) read from its state; the others read 0.
    struct Isr : Register<0x1C> {
        static constexpr Field PE{"PE", 0, 1, ro};
        static constexpr Field FE{"FE", 1, 1, ro};
        static constexpr Field NF{"NF", 2, 1, ro};
        static constexpr Field ORE{"ORE", 3, 1, ro};
        static constexpr Field IDLE{"IDLE", 4, 1, ro};
        static constexpr Field RXNE{"RXNE", 5, 1, ro};
        static constexpr Field TC{"TC", 6, 1, ro};
        static constexpr Field TXE{"TXE", 7, 1, ro};
        static constexpr Field LBDF{"LBDF", 8, 1, ro};
        static constexpr Field CTSIF{"CTSIF", 9, 1, ro};
        static constexpr Field CTS{"CTS", 10, 1, ro};
        static constexpr Field RTOF{"RTOF", 11, 1, ro};
        static constexpr Field EOBF{"EOBF", 12, 1, ro};
        static constexpr Field ABRE{"ABRE", 14, 1, ro};
        static constexpr Field ABRF{"ABRF", 15, 1, ro};
        static constexpr Field BUSY{"BUSY", 16, 1, ro};
        static constexpr Field CMF{"CMF", 17, 1, ro};
        static constexpr Field SBKF{"SBKF", 18, 1, ro};
        static constexpr Field RWU{"RWU", 19, 1, ro};
        static constexpr Field TEACK{"TEACK", 21, 1, ro};
        static constexpr Field REACK{"REACK", 22, 1, ro};
        static constexpr Field fields[] = {PE,   FE,   NF,    ORE,  IDLE, RXNE,  TC,
                                           TXE,  LBDF, CTSIF, CTS,  RTOF, EOBF,  ABRE,
                                           ABRF, BUSY, CMF,   SBKF, RWU,  TEACK, REACK};
    };
    struct Icr : Register<0x20> {
        static constexpr Field PECF{"PECF", 0, 1, wo};
        static constexpr Field FECF{"FECF", 1, 1, wo};
        static constexpr Field NCF{"NCF", 2, 1, wo};
        static constexpr Field ORECF{"ORECF", 3, 1, wo};
        static constexpr Field IDLECF{"IDLECF", 4, 1, wo};
        static constexpr Field TCCF{"TCCF", 6, 1, wo};
        static constexpr Field LBDCF{"LBDCF", 8, 1, wo};
        static constexpr Field CTSCF{"CTSCF", 9, 1, wo};
        static constexpr Field RTOCF{"RTOCF", 11, 1, wo};
        static constexpr Field EOBCF{"EOBCF", 12, 1, wo};
        static constexpr Field CMCF{"CMCF", 17, 1, wo};
        static constexpr Field fields[] = {PECF,  FECF,  NCF,   ORECF, IDLECF, TCCF,
                                           LBDCF, CTSCF, RTOCF, EOBCF, CMCF};
    };
    // A read takes the received byte and clears RXNE.
    struct Rdr : Register<0x24> {
        static constexpr Field RDR{"RDR", 0, 9, FieldAccess::ReadToClear};
        static constexpr Field fields[] = {RDR};
    };
    struct Tdr : Register<0x28> {
        static constexpr Field TDR{"TDR", 0, 9};
        static constexpr Field fields[] = {TDR};
    };
    static constexpr Cr1 CR1{};
    static constexpr Cr2 CR2{};
    static constexpr Cr3 CR3{};
    static constexpr Brr BRR{};
    static constexpr Gtpr GTPR{};
    static constexpr Rtor RTOR{};
    static constexpr Rqr RQR{};
    static constexpr Isr ISR{};
    static constexpr Icr ICR{};
    static constexpr Rdr RDR{};
    static constexpr Tdr TDR{};

    explicit Usart(std::string name);
    void reset() override;

    // Wiring. `ticks(t)`: core cycles a tick of the kernel clock lasts at
    // cycle t. `sent`: a byte the transmitter takes from TDR, as it is
    // written (the flags follow the line's time). `warned`: what the
    // report should say of a write the chip would not send as the model
    // does.
    void connect(exc::Line line) { m_line = line; }
    std::function<double(uint64_t)> ticks;
    std::function<void(uint8_t)> sent;
    std::function<void(std::string)> warned;

    // Bytes arriving on RX from cycle `t`, one frame after another behind
    // any still arriving; while the receiver is off they wait for it.
    void receive(std::string_view bytes, uint64_t t);
    size_t waiting() const { return m_state.rx.size(); }
    // Core cycles of one frame as the block is configured at cycle t.
    uint64_t frame_cycles(uint64_t t) const;

    std::optional<uint64_t> next_event() const override;
    void advance(uint64_t now) override;
    unsigned exception() const override { return m_line.number; }

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void read_cleared(const Reg &r) override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint32_t cr1() const { return word(m_cr1); }
    bool transmitter_on() const { return CR1.UE.test(cr1()) && CR1.TE.test(cr1()); }
    bool receiver_on() const { return CR1.UE.test(cr1()) && CR1.RE.test(cr1()); }
    uint32_t status() const;
    bool asserted() const;
    // The line's state brought up to cycle t: the frames that ended by
    // then. Only time passes here, so a read may do it too.
    void catch_up(uint64_t t) const;
    // After an access: the line raised if the flags now assert it.
    void update_line();

    size_t m_cr1;
    exc::Line m_line;
    bool m_raised = false; // the flags' assertion was raised as an event
    // The line's state, a function of time (see catch_up).
    struct State {
        uint64_t at = 0;       // as of this cycle
        bool shifting = false; // a frame on TX until shift_end
        uint64_t shift_end = 0;
        bool tdr_full = false; // a byte waits in TDR behind it
        bool tc = true;
        std::deque<uint8_t> rx; // bytes still to arrive, the first ending at rx_end
        uint64_t rx_end = 0;
        bool idle_due = false; // IDLE comes at idle_at
        uint64_t idle_at = 0;
        bool rxne = false;
        bool ore = false;
        bool idle = false;
        uint16_t rdr = 0;
    };
    mutable State m_state;
};

} // namespace tarvex::emu
