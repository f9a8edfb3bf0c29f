// GDB and the page on one machine: the debugger's target, each of whose
// operations holds the core that the page's runner otherwise runs. From the
// first packet of a client to its detach the debugger has the machine (the
// page shows it halted by the debugger, or running under it); a debugger's
// run stops at a block boundary whenever the page has a turn (a key, a
// frame of state) and goes on after it, unseen by GDB. The history to go
// back in begins at the client's first packet; a key pressed on the page
// meanwhile is a change from outside in it, like a debugger's write.
#pragma once

#include <atomic>
#include <mutex>

#include "gdb/machine_target.h"
#include "web/runner.h"

namespace tarvex::web {

class DebugTarget final : public gdb::Target {
public:
    DebugTarget(emu::Machine &m, Runner &runner,
                std::optional<emu::History::Limits> history = emu::History::Limits{});

    const std::vector<gdb::Register> &registers() const override { return m_inner.registers(); }
    std::vector<uint8_t> read_register(size_t n) override;
    void write_register(size_t n, const std::vector<uint8_t> &bytes) override;
    std::vector<uint8_t> read_memory(uint32_t addr, size_t len) override;
    bool write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) override;
    gdb::StopEvent resume(bool step) override;
    bool reversible() const override { return m_inner.reversible(); }
    // Holds the core the whole way back: the page's turns wait for it and
    // then show the state gone back to.
    gdb::StopEvent reverse(bool step) override;
    // From the server's watcher while resume() runs: no hold on the core.
    void interrupt() override;
    void cancel_interrupt() override;
    bool insert_point(gdb::PointType type, uint32_t addr, uint32_t kind) override;
    bool remove_point(gdb::PointType type, uint32_t addr, uint32_t kind) override;
    void detach() override;
    void kill() override;
    void restart() override;
    bool flash_erase(uint32_t addr, uint32_t len) override;
    bool flash_write(uint32_t addr, const std::vector<uint8_t> &bytes) override;
    void flash_done() override;
    std::string memory_map() const override { return m_inner.memory_map(); }
    std::string monitor(const std::string &command) override;

private:
    // The core, the page told that the debugger has it.
    std::unique_lock<std::mutex> hold();
    // Under the core: the page's keys since the last look, into the history.
    void note_keys();

    Runner &m_runner;
    gdb::MachineTarget m_inner;
    // GDB asked for a stop (the page's own interrupts are not GDB's).
    std::atomic<bool> m_interrupted{false};
    // Under the core: a client has the machine, and the page's key changes
    // its history has taken in.
    bool m_attached = false;
    uint64_t m_keys = 0;
};

} // namespace tarvex::web
