// What the GDB session needs of the thing it debugs: a narrow interface, so
// that the protocol is tested against a fake without the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::gdb {

// GDB's own signal numbers (not the host's).
enum class Signal : uint8_t { Int = 2, Ill = 4, Trap = 5, Kill = 9, Bus = 10, Segv = 11 };

enum class PointType : uint8_t { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };

struct StopEvent {
    Signal signal = Signal::Trap;
    std::string console; // shown by GDB before the stop (an O packet)
    // What stopped the core: a breakpoint of this type, or the address a
    // watchpoint of this type saw accessed.
    std::optional<PointType> point;
    uint32_t data_addr = 0;
    // Going backwards reached the oldest state the target keeps.
    bool history_begin = false;
};

// One register in the target description.
struct Register {
    const char *name;
    unsigned bits;
    const char *type; // "int", "code_ptr", "data_ptr", "ieee_double", ...
    const char *feature;
};

class Target {
public:
    virtual ~Target() = default;
    virtual const std::vector<Register> &registers() const = 0;
    // Little-endian, registers()[n].bits / 8 bytes.
    virtual std::vector<uint8_t> read_register(size_t n) = 0;
    virtual void write_register(size_t n, const std::vector<uint8_t> &bytes) = 0;
    // Up to len bytes: shorter where the mapped memory ends, empty when
    // nothing is mapped at addr.
    virtual std::vector<uint8_t> read_memory(uint32_t addr, size_t len) = 0;
    // False, nothing written, where the memory cannot be written.
    virtual bool write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) = 0;
    // Runs until something stops the core; blocks. interrupt() (any thread)
    // makes it return with Signal::Int.
    virtual StopEvent resume(bool step) = 0;
    // Backwards in time, when reversible(): one instruction back (step), or
    // back to the last breakpoint or watchpoint hit before now.
    virtual bool reversible() const { return false; }
    virtual StopEvent reverse(bool step) {
        (void)step;
        return {};
    }
    virtual void interrupt() = 0;
    virtual void cancel_interrupt() = 0;
    virtual bool insert_point(PointType type, uint32_t addr, uint32_t kind) = 0;
    virtual bool remove_point(PointType type, uint32_t addr, uint32_t kind) = 0;
    // The client has gone: every breakpoint and watchpoint goes with it.
    virtual void detach() = 0;
    // `kill`: back to reset.
    virtual void kill() = 0;
    // `run` in extended mode: from reset again, as flash now holds the
    // image, with the breakpoints and watchpoints kept.
    virtual void restart() = 0;
    // GDB's `load` into flash, as a flash programmer does it: erase whole
    // blocks, write into erased bytes, then done: what was written is the
    // code that runs. False where that cannot be done (not flash, not
    // whole blocks, bytes not erased).
    virtual bool flash_erase(uint32_t addr, uint32_t len) = 0;
    virtual bool flash_write(uint32_t addr, const std::vector<uint8_t> &bytes) = 0;
    virtual void flash_done() = 0;
    virtual std::string memory_map() const = 0;
    // A `monitor` command's output; unknown commands say so.
    virtual std::string monitor(const std::string &command) = 0;

    // Set by the server while a client is attached: text for GDB's console
    // now, while the core runs (sent as O packets).
    std::function<void(std::string_view)> console_out;
};

} // namespace tarvex::gdb
