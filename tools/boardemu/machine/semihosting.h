// Semihosting as Arm defines it for M-profile: the firmware executes
// `bkpt 0xAB` with an operation in r0 and a parameter (a word, or the
// address of a block of words) in r1; the result goes back in r0. This is
// the decoding of the operations; the host's files are behind HostFiles and
// the firmware's memory behind Memory, so that it runs without an engine.
//
// Time is the emulator's clock, never the host's: SYS_CLOCK, SYS_ELAPSED
// and SYS_TIME count from reset (SYS_TIME from the epoch, as if the run
// started at 1970-01-01 00:00:00), so every run of an image answers the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/host_files.h"
#include "machine/snapshot.h"

namespace tarvex::emu {

namespace sh {

// Operation numbers (r0).
enum Op : uint32_t {
    open = 0x01,
    close = 0x02,
    writec = 0x03,
    write0 = 0x04,
    write = 0x05,
    read = 0x06,
    readc = 0x07,
    iserror = 0x08,
    istty = 0x09,
    seek = 0x0A,
    flen = 0x0C,
    tmpnam = 0x0D,
    remove = 0x0E,
    rename = 0x0F,
    clock = 0x10,
    time = 0x11,
    system = 0x12,
    errno_ = 0x13,
    get_cmdline = 0x15,
    heapinfo = 0x16,
    exit = 0x18,
    exit_extended = 0x20,
    elapsed = 0x30,
    tickfreq = 0x31,
};

// The exit reason of a program that ended normally.
constexpr uint32_t application_exit = 0x20026;
// SYS_ELAPSED counts microseconds of the emulator's clock.
constexpr uint32_t ticks_per_second = 1'000'000;

// "ADP_Stopped_RunTimeErrorUnknown" for 0x20023; "" when it has no name.
std::string_view reason_name(uint32_t reason);

} // namespace sh

class Semihost {
public:
    // The firmware's memory as the operations read and write it; false
    // where nothing is mapped (the operation then fails with EFAULT).
    class Memory {
    public:
        virtual bool read(uint32_t addr, std::span<uint8_t> out) const = 0;
        virtual bool write(uint32_t addr, std::span<const uint8_t> in) = 0;

    protected:
        Memory() = default;
        ~Memory() = default;
        Memory(const Memory &) = default;
        Memory &operator=(const Memory &) = default;
    };

    // What SYS_HEAPINFO answers (0: unknown, the C library's default).
    struct Heap {
        uint32_t heap_base = 0;
        uint32_t heap_limit = 0;
        uint32_t stack_base = 0;
        uint32_t stack_limit = 0;
    };

    // How a program ended through SYS_EXIT or SYS_EXIT_EXTENDED, or why its
    // call could not be served: a fault, with its message.
    struct Ending {
        std::optional<int> code; // exited normally, with this status
        std::string fault;
    };

    enum class Stream : uint8_t { Out, Err };

    // No host files and an empty command line until they are set.
    explicit Semihost(Heap heap);
    ~Semihost();
    Semihost(const Semihost &) = delete;
    Semihost &operator=(const Semihost &) = delete;

    // The directory whose files the firmware may use; the command line
    // SYS_GET_CMDLINE answers.
    void set_files(HostFiles files) { m_files = std::move(files); }
    void set_cmdline(std::string cmdline) { m_cmdline = std::move(cmdline); }

    // The core's reset: every handle closed, errno 0, no ending.
    void reset();
    // One call: the operation in r0, the parameter in r1, the run's time so
    // far; r0 afterwards.
    uint32_t call(uint32_t op, uint32_t param, Memory &mem, double seconds);
    const std::optional<Ending> &ending() const { return m_ending; }
    uint64_t calls() const { return m_calls; }
    // The console, its handles and the ending; the host's files are not
    // rolled back (see the definition). The input read so far is kept
    // whatever the snapshot: one put back reads the same bytes again, in the
    // same order, from where it had got to.
    void snapshot(StateIo &io);
    // What the firmware wrote to the console's output and error since the
    // machine was made.
    const std::string &output(Stream s) const { return s == Stream::Out ? m_out : m_err; }

    // Each piece of console output as it is written.
    std::function<void(Stream, std::string_view)> on_output;
    // The console's input: the next byte, or nothing at its end. Asked once
    // for each byte (and each end) the firmware reads: a run again over
    // the same reads takes what it gave the first time.
    std::function<std::optional<uint8_t>()> read_input;

private:
    enum class Kind : uint8_t { In, Out, Err, Features, File };
    struct Handle {
        Kind kind = Kind::File;
        int fd = -1;
        uint32_t pos = 0; // Features: the next byte read
    };

    uint32_t fail(int err);
    uint32_t open(Memory &mem, std::span<const uint32_t> args);
    uint32_t transfer(Memory &mem, std::span<const uint32_t> args, bool write);
    uint32_t seek(Handle &h, uint32_t pos);
    uint32_t length(const Handle &h);
    uint32_t exit(uint32_t reason, std::optional<uint32_t> code);
    void emit(Stream s, std::string_view text);
    // The console's next byte: from what read_input gave before, past that
    // from read_input.
    std::optional<uint8_t> input();
    Handle *handle(uint32_t number);
    void close_all();

    HostFiles m_files;
    std::string m_cmdline;
    const Heap m_heap;
    std::map<uint32_t, Handle> m_handles;
    uint32_t m_next = 1;
    int m_errno = 0;
    uint64_t m_calls = 0;
    std::optional<Ending> m_ending;
    std::string m_out;
    std::string m_err;
    // What read_input gave, in order, a run of the same answer (a firmware
    // that polls at the input's end) once with its length.
    struct Input {
        std::optional<uint8_t> value;
        uint64_t times = 0;
    };
    std::vector<Input> m_input;
    // How far the firmware read in it: the run, and how many of its times.
    size_t m_input_run = 0;
    uint64_t m_input_in = 0;
};

} // namespace tarvex::emu
