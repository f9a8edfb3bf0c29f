// Snapshots of the whole machine: each part's state through its
// snapshot(StateIo &), the engine's registers and RAM by page.
#include <cstring>

#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

static_assert(ram_size % snapshot_page == 0);

Snapshot Machine::save(const Snapshot *before) {
    Snapshot s;
    s.instruction = m_instructions;
    s.core = m_engine.save_core();
    s.core_bytes = m_engine.core_bytes();
    const std::span<const uint8_t> ram = m_engine.ram();
    const size_t pages = ram.size() / snapshot_page;
    const bool shares = before != nullptr && before->ram.size() == pages;
    s.ram.reserve(pages);
    for (size_t i = 0; i < pages; ++i) {
        const uint8_t *bytes = ram.data() + i * snapshot_page;
        if (shares && std::memcmp(before->ram[i]->data(), bytes, snapshot_page) == 0) {
            s.ram.push_back(before->ram[i]);
            continue;
        }
        auto page = std::make_shared<RamPage>();
        std::memcpy(page->data(), bytes, snapshot_page);
        s.ram.push_back(std::move(page));
        ++s.new_pages;
    }
    keep(s.parts);
    s.written = m_engine.take_written();
    s.written_page = m_engine.written_page();
    return s;
}

void Machine::restore(const Snapshot &s) {
    m_engine.restore_core(s.core);
    const std::span<const uint8_t> ram = m_engine.ram();
    for (size_t i = 0; i < s.ram.size(); ++i) {
        const uint8_t *bytes = ram.data() + i * snapshot_page;
        if (std::memcmp(s.ram[i]->data(), bytes, snapshot_page) == 0) {
            continue;
        }
        const auto addr = static_cast<uint32_t>(ram_base + i * snapshot_page);
        m_engine.write(addr, s.ram[i]->data(), snapshot_page, "restore RAM");
        // Code that ran from there is translated from what it held.
        m_engine.flush(addr, addr + snapshot_page);
        m_blocks.forget(addr, addr + snapshot_page);
    }
    StateIo parts = s.parts;
    parts.rewind();
    keep(parts);
    m_board.set_instruction(m_instructions);
    update_checks();     // CCR and the MPU as they were then
    update_fpu_checks(); // and CPACR
    // What runs from here on is written after this snapshot.
    (void)m_engine.take_written();
}

void Machine::keep(StateIo &io) {
    io(m_instructions, m_lowest_sp, m_budget_pc, m_reset_request, m_it_next, m_it);
    m_board.snapshot(io);
    m_recorder.snapshot(io);
    m_time.snapshot(io);
    m_exceptions.snapshot(io);
    m_blocks.snapshot(io);
    m_semihost.snapshot(io);
}

} // namespace tarvex::emu
