/*
 * Serves the firmware's semihosting calls one at a time: call() fetches the parameter words an
 * operation needs from the firmware's memory, acts on a host file or on the console, and returns
 * what goes into r0. Open files and console streams share one table of handles, which open() fills
 * and the later operations look up. A failure leaves its number in m_errno for the firmware to ask
 * for afterwards. An exit or an unknown operation stops nothing here: it only records an ending,
 * which the caller has to look at after the call.
 */
#include "machine/semihosting.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::emu {

namespace sh {

// Each table is indexed by the distance from the first reason of its range: 0x20026 - 0x20020 = 6
// gives ADP_Stopped_ApplicationExit. The gap from 0x20008 to 0x2001F has no names, hence two
// tables and not one.
std::string_view reason_name(uint32_t reason) {
    static constexpr std::array<std::string_view, 8> hardware = {"ADP_Stopped_BranchThroughZero",
                                                                 "ADP_Stopped_UndefinedInstr",
                                                                 "ADP_Stopped_SoftwareInterrupt",
                                                                 "ADP_Stopped_PrefetchAbort",
                                                                 "ADP_Stopped_DataAbort",
                                                                 "ADP_Stopped_AddressException",
                                                                 "ADP_Stopped_IRQ",
                                                                 "ADP_Stopped_FIQ"};
    static constexpr std::array<std::string_view, 10> software = {
        "ADP_Stopped_BreakPoint",      "ADP_Stopped_WatchPoint",
        "ADP_Stopped_StepComplete",    "ADP_Stopped_RunTimeErrorUnknown",
        "ADP_Stopped_InternalError",   "ADP_Stopped_UserInterruption",
        "ADP_Stopped_ApplicationExit", "ADP_Stopped_StackOverflow",
        "ADP_Stopped_DivisionByZero",  "ADP_Stopped_OSSpecific"};
    if (reason >= 0x20000 && reason < 0x20000 + hardware.size()) {
        return hardware[reason - 0x20000];
    }
    if (reason >= 0x20020 && reason < 0x20020 + software.size()) {
        return software[reason - 0x20020];
    }
    return {};
}

} // namespace sh

namespace {

constexpr uint32_t error = 0xFFFFFFFF; // -1
// The firmware chooses the length of a name, so it is bounded before any memory is allocated for
// it.
constexpr size_t path_max = 4096;
// SYS_READ and SYS_WRITE go through a buffer of at most this size, whatever length the firmware
// asks for.
constexpr size_t chunk = 4096;
// Ends SYS_WRITE0 when no zero byte turns up; the text up to here is still printed.
constexpr size_t write0_max = 1U << 20;

// The one file whose name starts with a colon besides the console: which
// extensions this host has (SH_EXT_EXIT_EXTENDED, SH_EXT_STDOUT_STDERR).
constexpr std::string_view features_name = ":semihosting-features";
constexpr std::array<char, 5> features = {'S', 'H', 'F', 'B', 0x03};

// SYS_OPEN's modes 0-11 are fopen's r, rb, r+, r+b, w, wb, w+, w+b, a, ab,
// a+, a+b.
constexpr std::array<int, 6> open_flags = {O_RDONLY,
                                           O_RDWR,
                                           O_WRONLY | O_CREAT | O_TRUNC,
                                           O_RDWR | O_CREAT | O_TRUNC,
                                           O_WRONLY | O_CREAT | O_APPEND,
                                           O_RDWR | O_CREAT | O_APPEND};

// Parameter words of each operation that takes a block.
size_t block_words(uint32_t op) {
    switch (op) {
    case sh::close:
    case sh::istty:
    case sh::flen:
    case sh::iserror:
    case sh::heapinfo:
        return 1;
    case sh::seek:
    case sh::remove:
    case sh::system:
    case sh::get_cmdline:
    case sh::exit_extended:
        return 2;
    case sh::open:
    case sh::write:
    case sh::read:
    case sh::tmpnam:
        return 3;
    case sh::rename:
        return 4;
    // No block to fetch: r1 is then unused, a value in itself (the reason of SYS_EXIT), or an
    // address that call() uses directly (the characters to print, the place for SYS_ELAPSED's
    // result).
    default:
        return 0;
    }
}

bool read_words(const Semihost::Memory &mem, uint32_t addr, std::span<uint32_t> out) {
    std::vector<uint8_t> bytes(out.size() * 4);
    if (!mem.read(addr, bytes)) {
        return false;
    }
    for (size_t i = 0; i < out.size(); ++i) {
        // The firmware's words are little-endian, put together by shifts so that the host's byte
        // order does not matter: bytes 78 56 34 12 give 0x12345678.
        out[i] = static_cast<uint32_t>(bytes[4 * i]) |
                 static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                 static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    }
    return true;
}

bool write_words(Semihost::Memory &mem, uint32_t addr, std::span<const uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (const uint32_t w : words) {
        for (int s = 0; s < 32; s += 8) {
            bytes.push_back(static_cast<uint8_t>(w >> s));
        }
    }
    return mem.write(addr, bytes);
}

// The name is exactly len bytes, and no terminator is looked for. A name that is too long gives
// nothing, just as unreadable memory does, so callers report EFAULT for both.
std::optional<std::string> read_string(const Semihost::Memory &mem, uint32_t addr, uint32_t len) {
    if (len > path_max) {
        return std::nullopt;
    }
    std::string s(len, '\0');
    if (!mem.read(addr, std::span(reinterpret_cast<uint8_t *>(s.data()), s.size()))) {
        return std::nullopt;
    }
    return s;
}

} // namespace

Semihost::Semihost(Heap heap)
    : m_heap(heap) {}

Semihost::~Semihost() {
    close_all();
}

void Semihost::close_all() {
    for (auto &[number, h] : m_handles) {
        // Console and features handles have no descriptor (-1), so there is nothing to close for
        // them.
        if (h.fd >= 0) {
            ::close(h.fd);
        }
    }
    m_handles.clear();
}

void Semihost::snapshot(StateIo &io) {
    // A restore reads into this separate map, because the live one is still needed: only by
    // comparing the two can it tell which descriptors to close and which are gone.
    std::map<uint32_t, Handle> handles;
    if (io.saving()) {
        handles = m_handles;
    }
    io(m_next, m_errno, m_calls, m_ending, m_input_run, m_input_in, handles);
    io.log(m_out);
    io.log(m_err);
    if (io.saving()) {
        return;
    }
    // A host file is where it is now: a handle to it is kept while the
    // file is still open under the same number, one opened since is closed.
    for (const auto &[number, h] : m_handles) {
        // Say the snapshot has handle 3 on descriptor 7, and the firmware has since closed 3 and
        // got handle 4 on a reused 7. Handle 4 is not in the snapshot, so 7 is closed here; handle
        // 3 is no longer live, so it is dropped below and the firmware gets EBADF for it.
        const auto then = handles.find(number);
        if (h.fd >= 0 && (then == handles.end() || then->second.fd != h.fd)) {
            ::close(h.fd);
        }
    }
    std::erase_if(handles, [this](const auto &kept) {
        const auto now = m_handles.find(kept.first);
        return kept.second.fd >= 0 && (now == m_handles.end() || now->second.fd != kept.second.fd);
    });
    m_handles = std::move(handles);
}

// The call count, the output and the place in the input go on across a reset. Numbers can start at
// 1 again only because the table is empty by then: emplace() in open() would leave an old entry in
// place.
void Semihost::reset() {
    close_all();
    m_next = 1;
    m_errno = 0;
    m_ending.reset();
}

// Returns the error value so that a case can record the error and leave in one statement. Success
// does not clear m_errno: SYS_ERRNO answers the last failure.
uint32_t Semihost::fail(int err) {
    m_errno = err;
    return error;
}

Semihost::Handle *Semihost::handle(uint32_t number) {
    const auto it = m_handles.find(number);
    return it == m_handles.end() ? nullptr : &it->second;
}

void Semihost::emit(Stream s, std::string_view text) {
    (s == Stream::Out ? m_out : m_err).append(text);
    // Called after the text is appended, so output() already includes it.
    if (on_output) {
        on_output(s, text);
    }
}

// Replays the recorded answers from the current place and asks read_input only past the last.
// Answers 'a', 'a', end are kept as two runs, 'a' twice and end once; put back to one 'a' read,
// the firmware gets 'a', then the end, and only then a new answer.
std::optional<uint8_t> Semihost::input() {
    // On to the next run kept, when the one the firmware is in is read.
    if (m_input_run + 1 < m_input.size() && m_input_in == m_input[m_input_run].times) {
        // One step is enough, as no run is kept with a count of 0. On the last run the place stays
        // at its end, so that a saved place still holds if the same answer comes again and
        // lengthens that run.
        ++m_input_run;
        m_input_in = 0;
    }
    if (m_input_run < m_input.size() && m_input_in < m_input[m_input_run].times) {
        ++m_input_in;
        return m_input[m_input_run].value;
    }
    // Past all that was read: the outside's next answer.
    const auto c = read_input ? read_input() : std::nullopt;
    // The end of the input compares like a byte, so repeated ends also share one run.
    if (m_input.empty() || m_input.back().value != c) {
        m_input.push_back({c, 0});
    }
    m_input_run = m_input.size() - 1;
    m_input_in = ++m_input.back().times;
    return c;
}

uint32_t Semihost::call(uint32_t op, uint32_t param, Memory &mem, double seconds) {
    ++m_calls;
    std::array<uint32_t, 4> args{};
    const size_t words = block_words(op);
    // Only the words this operation has are read: asking for all four could run past the end of
    // mapped memory and fail a valid call.
    if (words > 0 && !read_words(mem, param, std::span(args).first(words))) {
        return fail(EFAULT);
    }
    switch (op) {
    case sh::open:
        return open(mem, args);
    case sh::close: {
        const auto it = m_handles.find(args[0]);
        if (it == m_handles.end()) {
            return fail(EBADF);
        }
        const int fd = it->second.fd;
        // Erased before closing, so the number is gone even if the host reports an error from
        // close().
        m_handles.erase(it);
        return fd >= 0 && ::close(fd) != 0 ? fail(errno) : 0;
    }
    case sh::writec:
    case sh::write0: {
        std::string text;
        // Read byte by byte because the length is not known and the string may end just before
        // unmapped memory. For SYS_WRITEC too r1 is an address; its single character may be zero.
        for (uint32_t a = param; text.size() < write0_max; ++a) {
            std::array<uint8_t, 1> c{};
            if (!mem.read(a, c) || (c[0] == 0 && op == sh::write0)) {
                break;
            }
            text.push_back(static_cast<char>(c[0]));
            if (op == sh::writec) {
                break;
            }
        }
        emit(Stream::Out, text);
        return 0;
    }
    case sh::write:
    case sh::read:
        return transfer(mem, args, op == sh::write);
    case sh::readc: {
        const auto c = input();
        // The end of the input answers 0xFFFFFFFF, which no byte (0 to 255) can be mistaken for.
        return c ? *c : fail(EIO);
    }
    case sh::iserror:
        // The argument is a status to judge, not a handle: it is an error when negative as a
        // signed word.
        return (args[0] & 0x80000000U) != 0 ? 1 : 0;
    case sh::istty: {
        const Handle *h = handle(args[0]);
        if (h == nullptr) {
            return fail(EBADF);
        }
        return h->kind == Kind::In || h->kind == Kind::Out || h->kind == Kind::Err ? 1 : 0;
    }
    case sh::seek: {
        Handle *h = handle(args[0]);
        return h == nullptr ? fail(EBADF) : seek(*h, args[1]);
    }
    case sh::flen: {
        const Handle *h = handle(args[0]);
        return h == nullptr ? fail(EBADF) : length(*h);
    }
    case sh::remove: {
        const auto path = read_string(mem, args[0], args[1]);
        const int err = path ? m_files.remove(*path) : EFAULT;
        // Any nonzero value is an error; the C libraries test for -1.
        return err == 0 ? 0 : fail(err);
    }
    case sh::rename: {
        const auto from = read_string(mem, args[0], args[1]);
        const auto to = read_string(mem, args[2], args[3]);
        const int err = from && to ? m_files.rename(*from, *to) : EFAULT;
        return err == 0 ? 0 : fail(err);
    }
    case sh::clock:
        return static_cast<uint32_t>(std::floor(seconds * 100));
    case sh::time:
        return static_cast<uint32_t>(std::floor(seconds));
    case sh::elapsed: {
        // Two words, the low one first: 5000 s are 5,000,000,000 ticks, stored as 0x2A05F200 and
        // 1.
        const auto ticks = static_cast<uint64_t>(std::floor(seconds * sh::ticks_per_second));
        const std::array<uint32_t, 2> w = {static_cast<uint32_t>(ticks),
                                           static_cast<uint32_t>(ticks >> 32)};
        return write_words(mem, param, w) ? 0 : fail(EFAULT);
    }
    case sh::tickfreq:
        return sh::ticks_per_second;
    case sh::system: // the firmware never runs a command on the host
    case sh::tmpnam:
        return fail(EPERM);
    case sh::errno_:
        return static_cast<uint32_t>(m_errno);
    case sh::get_cmdline: {
        // The buffer must also hold the terminating zero: a command line of 3 characters needs 4
        // bytes. The length written back over the size word leaves the zero out.
        if (m_cmdline.size() + 1 > args[1]) {
            return fail(EINVAL);
        }
        std::vector<uint8_t> text(m_cmdline.begin(), m_cmdline.end());
        text.push_back(0);
        const std::array<uint32_t, 1> len = {static_cast<uint32_t>(m_cmdline.size())};
        return mem.write(args[0], text) && write_words(mem, param + 4, len) ? 0 : fail(EFAULT);
    }
    case sh::heapinfo: {
        // The block's one word is itself a pointer: the four answers go where it points, not into
        // the block.
        const std::array<uint32_t, 4> w = {m_heap.heap_base, m_heap.heap_limit, m_heap.stack_base,
                                           m_heap.stack_limit};
        return write_words(mem, args[0], w) ? 0 : fail(EFAULT);
    }
    case sh::exit:
        return exit(param, std::nullopt);
    case sh::exit_extended:
        return exit(args[0], args[1]);
    default:
        m_ending = Ending{std::nullopt, fmt::format("unknown semihosting operation 0x{:X}", op)};
        return error;
    }
}

uint32_t Semihost::open(Memory &mem, std::span<const uint32_t> args) {
    const uint32_t mode = args[1];
    const auto name = read_string(mem, args[0], args[2]);
    if (!name) {
        return fail(EFAULT);
    }
    // Also keeps the index into open_flags in range: 11 / 2 = 5 is its last entry.
    if (mode > 11) {
        return fail(EINVAL);
    }
    Handle h;
    if (*name == ":tt") {
        // The mode picks the console stream: 0-3 read input, 4-7 write output, 8-11 (append) write
        // the error stream.
        h.kind = mode < 4 ? Kind::In : mode < 8 ? Kind::Out : Kind::Err;
    } else if (*name == features_name) {
        if (mode > 1) {
            return fail(EACCES);
        }
        h.kind = Kind::Features;
    } else {
        // Halving the mode drops the text/binary difference: 2 and 3 both give O_RDWR. A failed
        // open comes back as a negative errno.
        h.fd = m_files.open(*name, open_flags[mode / 2]);
        if (h.fd < 0) {
            return fail(-h.fd);
        }
    }
    const uint32_t number = m_next++;
    m_handles.emplace(number, h);
    return number;
}

// Answers the bytes left over, so 0 is full success. Reading 5000 bytes from a file of 4500 moves
// 4096, then 404 of the 904 asked for, and returns 500. An error midway also returns the rest,
// with the cause in m_errno; only an unknown handle gives -1.
uint32_t Semihost::transfer(Memory &mem, std::span<const uint32_t> args, bool write) {
    Handle *h = handle(args[0]);
    if (h == nullptr) {
        return fail(EBADF);
    }
    const uint32_t len = args[2];
    uint32_t done = 0;
    std::vector<uint8_t> buf;
    while (done < len) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(chunk, len - done));
        const uint32_t at = args[1] + done;
        buf.assign(n, 0);
        ssize_t moved = 0;
        if (write) {
            if (!mem.read(at, buf)) {
                m_errno = EFAULT;
                break;
            }
            if (h->kind == Kind::Out || h->kind == Kind::Err) {
                emit(h->kind == Kind::Out ? Stream::Out : Stream::Err,
                     std::string_view(reinterpret_cast<const char *>(buf.data()), n));
                moved = n;
            } else if (h->kind == Kind::File) {
                moved = ::write(h->fd, buf.data(), n);
            } else {
                moved = -1;
                // Set by hand so that the shared check after the transfer can take errno as it
                // does after a failed host call.
                errno = EBADF;
            }
        } else {
            if (h->kind == Kind::In) {
                // The console gives a line at a time, as a terminal does.
                while (moved < n) {
                    const auto c = input();
                    if (!c) {
                        break;
                    }
                    buf[static_cast<size_t>(moved++)] = *c;
                    if (*c == '\n') {
                        break;
                    }
                }
            } else if (h->kind == Kind::Features) {
                // What is left from the current position: 3 bytes at position 2, none at 5, where
                // the read then ends as at the end of a file.
                const auto left = static_cast<uint32_t>(features.size()) -
                                  std::min<uint32_t>(h->pos, features.size());
                moved = std::min(left, n);
                std::copy_n(features.begin() + h->pos, moved, buf.begin());
                h->pos += static_cast<uint32_t>(moved);
            } else if (h->kind == Kind::File) {
                moved = ::read(h->fd, buf.data(), n);
            } else {
                moved = -1;
                errno = EBADF;
            }
            if (moved > 0 && !mem.write(at, std::span(buf).first(static_cast<size_t>(moved)))) {
                m_errno = EFAULT;
                break;
            }
        }
        if (moved < 0) {
            m_errno = errno;
            break;
        }
        done += static_cast<uint32_t>(moved);
        // A console read ends after one round even if the buffer was filled, so it gives at most
        // 4096 bytes per call.
        if (static_cast<uint32_t>(moved) < n || (!write && h->kind == Kind::In)) {
            break; // the end of the file, or a line of the console
        }
    }
    return len - done; // what was not transferred
}

uint32_t Semihost::seek(Handle &h, uint32_t pos) {
    switch (h.kind) {
    case Kind::Features:
        h.pos = pos;
        return 0;
    case Kind::File:
        // Positions are absolute, counted from the start of the file.
        return ::lseek(h.fd, static_cast<off_t>(pos), SEEK_SET) < 0 ? fail(errno) : 0;
    default:
        return fail(ESPIPE);
    }
}

uint32_t Semihost::length(const Handle &h) {
    switch (h.kind) {
    case Kind::Features:
        return features.size();
    case Kind::File: {
        struct stat st {};
        if (::fstat(h.fd, &st) != 0) {
            return fail(errno);
        }
        return static_cast<uint32_t>(st.st_size);
    }
    default:
        return 0; // the console has no length
    }
}

uint32_t Semihost::exit(uint32_t reason, std::optional<uint32_t> code) {
    if (reason == sh::application_exit) {
        // SYS_EXIT carries no status on a 32-bit core: a normal end is 0.
        m_ending = Ending{static_cast<int>(code.value_or(0)), {}};
        return 0;
    }
    // The exit code is not used for other reasons. 0x20023 is reported by name and number,
    // 0x20010, which has no name, by number alone.
    const std::string_view name = sh::reason_name(reason);
    m_ending =
        Ending{std::nullopt, fmt::format("the firmware stopped through semihosting: {}",
                                         name.empty() ? fmt::format("reason 0x{:X}", reason)
                                                      : fmt::format("{} (0x{:X})", name, reason))};
    return 0;
}

} // namespace tarvex::emu
