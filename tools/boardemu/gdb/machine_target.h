// The emulated board as a GDB target: registers, memory through the
// machine's side-effect-free peek, run control, and the monitor commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gdb/target.h"
#include "machine/history.h"
#include "machine/machine.h"

namespace tarvex::gdb {

class MachineTarget : public Target {
public:
    // With `history`, the run is kept to go back in (bs, bc): snapshots
    // while the core runs for a debugger, within its bounds.
    explicit MachineTarget(emu::Machine &m,
                           std::optional<emu::History::Limits> history = emu::History::Limits{});
    ~MachineTarget() override;
    MachineTarget(const MachineTarget &) = delete;
    MachineTarget &operator=(const MachineTarget &) = delete;

    const std::vector<Register> &registers() const override;
    std::vector<uint8_t> read_register(size_t n) override;
    void write_register(size_t n, const std::vector<uint8_t> &bytes) override;
    std::vector<uint8_t> read_memory(uint32_t addr, size_t len) override;
    bool write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) override;
    StopEvent resume(bool step) override;
    bool reversible() const override { return m_history.has_value(); }
    // What is kept to go back in; nullptr without.
    emu::History *history() { return m_history ? &*m_history : nullptr; }
    StopEvent reverse(bool step) override;
    void interrupt() override { m_machine.interrupt(); }
    void cancel_interrupt() override { m_machine.take_interrupt(); }
    bool insert_point(PointType type, uint32_t addr, uint32_t kind) override;
    bool remove_point(PointType type, uint32_t addr, uint32_t kind) override;
    void detach() override;
    void kill() override;
    void restart() override;
    // The idle loop the core sat in may be gone with the old code.
    bool flash_erase(uint32_t addr, uint32_t len) override {
        m_settled.reset();
        return m_machine.erase_flash(addr, len);
    }
    bool flash_write(uint32_t addr, const std::vector<uint8_t> &bytes) override {
        m_settled.reset();
        return m_machine.program_flash(addr, bytes);
    }
    void flash_done() override { m_machine.flash_done(); }
    std::string memory_map() const override;
    std::string monitor(const std::string &command) override;

    // A client has come to a machine that may have run for someone else
    // since the last one went (the web page): history begins now.
    void attach();
    // The machine changed from outside a run (a write, a key): history goes
    // on from its state now.
    void changed();

private:
    StopEvent wait_for_interrupt();
    // The run forward in slices that end at the history's snapshots.
    emu::Stop run();
    StopEvent reverse_continue();
    // `monitor checkpoint` and `monitor history`.
    std::string checkpoint();
    std::string history_text();
    StopEvent event(const emu::Stop &s);
    // As after a change, when the machine ran since history last saw it.
    void sync();
    void set_trace(bool on);
    // The firmware's output (semihosting, ITM port 0, the serial ports) to
    // GDB's console too, as it is written, besides where it goes already.
    void set_console(bool on);

    emu::Machine &m_machine;
    std::optional<uint32_t> m_settled; // idle loop the core sits in
    std::map<uint32_t, PointType> m_breakpoints;
    std::vector<std::string> m_trace;
    size_t m_trace_dropped = 0;
    std::optional<emu::History> m_history;
    uint64_t m_seen = 0; // the instruction count the history last saw
    // The machine's output callbacks as they were before `console on`.
    struct Outputs {
        std::function<void(emu::Semihost::Stream, std::string_view)> semihost;
        std::function<void(unsigned, uint32_t, unsigned)> itm;
        std::function<void(size_t, uint8_t)> serial;
    };
    std::optional<Outputs> m_outputs;
    // Who heard the accesses before `trace on` (the web page's activity).
    std::optional<std::function<void(const emu::Access &)>> m_access;
};

} // namespace tarvex::gdb
