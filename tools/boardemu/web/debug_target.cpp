/*
 * Wraps a machine target so that a debugger and the page's runner take turns on one core. Nearly
 * every operation goes through hold(), which takes the core's lock, marks the runner halted,
 * attaches on a client's first operation and passes on key changes, and then forwards to the inner
 * target while the lock lives. resume() is the long case: it runs in slices and lends the core to
 * the page between them. interrupt() and cancel_interrupt() take no lock, because resume() holds
 * it while they are needed; they work through an atomic flag instead.
 */
#include "web/debug_target.h"

namespace tarvex::web {

namespace {

// The machine while the core is held: the lock lives until the end of the
// member's initialisation, so the history's first snapshot is taken
// between the page's slices.
emu::Machine &held(emu::Machine &m, const std::unique_lock<std::mutex> & /*core*/) {
    return m;
}

} // namespace

DebugTarget::DebugTarget(emu::Machine &m, Runner &runner,
                         std::optional<emu::History::Limits> history)
    : m_runner(runner)
    , m_inner(held(m, runner.take_core()), history) {}

std::unique_lock<std::mutex> DebugTarget::hold() {
    auto core = m_runner.take_core();
    m_runner.set_debugger(Runner::Debugger::Halted);
    if (!m_attached) {
        // What the page ran before is no past to replay: its keys came
        // and went unrecorded.
        m_attached = true;
        // The count is taken before attaching, so note_keys() below sees no difference and reports
        // no change for earlier keys.
        m_keys = m_runner.key_changes();
        m_inner.attach();
    }
    note_keys();
    return core;
}

void DebugTarget::note_keys() {
    // Only the count is compared, so several key changes since the last look are reported as one.
    if (m_runner.key_changes() != m_keys) {
        m_keys = m_runner.key_changes();
        m_inner.changed();
    }
}

std::vector<uint8_t> DebugTarget::read_register(size_t n) {
    const auto core = hold();
    return m_inner.read_register(n);
}

void DebugTarget::write_register(size_t n, const std::vector<uint8_t> &bytes) {
    const auto core = hold();
    m_inner.write_register(n, bytes);
}

std::vector<uint8_t> DebugTarget::read_memory(uint32_t addr, size_t len) {
    const auto core = hold();
    return m_inner.read_memory(addr, len);
}

bool DebugTarget::write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) {
    const auto core = hold();
    return m_inner.write_memory(addr, bytes);
}

gdb::StopEvent DebugTarget::resume(bool step) {
    auto core = hold();
    m_runner.set_debugger(Runner::Debugger::Running);
    std::string console;
    gdb::StopEvent e;
    for (;;) {
        if (m_interrupted.exchange(false)) {
            // GDB's request, taken by the page's turn before a run saw it.
            e = {};
            e.signal = gdb::Signal::Int;
            break;
        }
        m_inner.console_out = console_out; // the server's, for `monitor console on`
        e = m_inner.resume(step);
        // An Int stop with the flag down was caused by the page, so the loop goes on; with the
        // flag up it is GDB's, and the exchange uses the request up.
        if (e.signal != gdb::Signal::Int || m_interrupted.exchange(false)) {
            break;
        }
        // Each slice returns its own output; it is gathered here because GDB sees only the final
        // event.
        console += e.console;
        m_runner.give_turn(core);
        // The page may have changed keys during its turn, and the history must learn of it before
        // the next slice runs.
        note_keys();
    }
    m_runner.set_debugger(Runner::Debugger::Halted);
    e.console = console + e.console;
    return e;
}

gdb::StopEvent DebugTarget::reverse(bool step) {
    const auto core = hold();
    gdb::StopEvent e = m_inner.reverse(step);
    // Left up, the flag would make the next resume() report Int before running anything.
    if (e.signal == gdb::Signal::Int) {
        m_interrupted = false; // taken: the way back stopped for it
    }
    return e;
}

void DebugTarget::interrupt() {
    // The flag goes up first, so that the stop this causes is not taken for one of the page's.
    m_interrupted = true;
    m_inner.interrupt();
}

void DebugTarget::cancel_interrupt() {
    m_interrupted = false;
    m_inner.cancel_interrupt();
}

bool DebugTarget::insert_point(gdb::PointType type, uint32_t addr, uint32_t kind) {
    const auto core = hold();
    return m_inner.insert_point(type, addr, kind);
}

bool DebugTarget::remove_point(gdb::PointType type, uint32_t addr, uint32_t kind) {
    const auto core = hold();
    return m_inner.remove_point(type, addr, kind);
}

void DebugTarget::detach() {
    // Takes the core directly: hold() would attach again if no client were attached. Clearing
    // m_attached makes the next operation start a new history.
    const auto core = m_runner.take_core();
    m_inner.detach();
    m_attached = false;
    m_runner.set_debugger(Runner::Debugger::None);
}

void DebugTarget::kill() {
    const auto core = hold();
    m_inner.kill();
}

void DebugTarget::restart() {
    const auto core = hold();
    m_inner.restart();
}

bool DebugTarget::flash_erase(uint32_t addr, uint32_t len) {
    const auto core = hold();
    return m_inner.flash_erase(addr, len);
}

bool DebugTarget::flash_write(uint32_t addr, const std::vector<uint8_t> &bytes) {
    const auto core = hold();
    return m_inner.flash_write(addr, bytes);
}

void DebugTarget::flash_done() {
    const auto core = hold();
    m_inner.flash_done();
}

std::string DebugTarget::monitor(const std::string &command) {
    const auto core = hold();
    return m_inner.monitor(command);
}

} // namespace tarvex::web
