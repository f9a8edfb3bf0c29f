// Semihosting: the host's files beneath the root and nothing outside it,
// the operations as a firmware's C library calls them, and the machine
// serving `bkpt 0xAB` (or not) on the on-target test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "machine/host_files.h"
#include "machine/machine.h"
#include "machine/semihosting.h"

namespace tarvex::emu {
namespace {

namespace fs = std::filesystem;

// The tests work at three levels: HostFiles on a throwaway directory tree, Semihost called
// directly with a small array as the firmware's memory, and a whole Machine running the self-test
// image. At the middle level a call writes its argument words into Ram and passes their address;
// the answer comes back as the returned word, in Ram or through the output stream. A failed call
// returns 0xFFFFFFFF and leaves its reason for a later errno_ call. Handles, errno and the ending
// live in the Semihost object, so the order of calls within a test matters.
std::string contents(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A root with a file, a directory, a symlink inside it and symlinks out of
// it, beside a directory outside with a file the tests must never touch.
class Tree : public ::testing::Test {
protected:
    // The process id and test name keep tests that run in parallel apart; remove_all clears what
    // an earlier run with the same id may have left.
    void SetUp() override {
        base = fs::temp_directory_path() /
               fmt::format("semihost-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        root = base / "root";
        outside = base / "outside";
        fs::remove_all(base);
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        std::ofstream(root / "in.txt") << "inside\n";
        std::ofstream(outside / "secret.txt") << "secret\n";
        fs::create_directory_symlink(outside, root / "link");
        fs::create_symlink(outside / "secret.txt", root / "outlink");
        // The target is relative and resolves from the link's own directory, so this link stays
        // inside the root.
        fs::create_symlink("in.txt", root / "inlink");
        // sub/up leads back to the root, so sub/up/.. is the directory above it. Cancelling
        // "up/.." as text would give sub instead and miss the escape.
        fs::create_directory_symlink("..", root / "sub" / "up");
    }
    // remove_all deletes symlinks themselves and does not follow them.
    void TearDown() override { fs::remove_all(base); }

    // Nothing outside the root was created, changed or removed.
    void outside_untouched() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(base)) {
            names.push_back(e.path().filename());
        }
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"outside", "root"}));
        EXPECT_EQ(contents(outside / "secret.txt"), "secret\n");
        // The count catches a file created through root/link, which the listing of base above
        // would not show.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    }

    fs::path base;
    fs::path root;
    fs::path outside;
};

TEST_F(Tree, PathsThatLeaveTheRootAreRefusedForEveryOperation) {
    const HostFiles files(root);
    const std::string abs = (outside / "secret.txt").string();
    const std::vector<std::string> escapes = {"../outside/secret.txt",
                                              "sub/../../outside/secret.txt",
                                              abs,
                                              "link/secret.txt",
                                              "sub/up/../outside/secret.txt",
                                              "link/new.txt",
                                              "../new.txt",
                                              "/tmp/semihost-new.txt"};
    for (const auto &p : escapes) {
        SCOPED_TRACE(p);
        for (const int flags :
             {O_RDONLY, O_RDWR, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
            // open() reports an error as a negative errno, since zero and up are descriptors;
            // remove() and rename() return the errno itself. A path outside that does not exist
            // also gives EACCES, not ENOENT, so the answer does not tell whether a file is there.
            EXPECT_EQ(files.open(p, flags), -EACCES);
        }
        EXPECT_EQ(files.remove(p), EACCES);
        // Both directions are tried: moving a file out of the root and bringing one in.
        EXPECT_EQ(files.rename("in.txt", p), EACCES);
        EXPECT_EQ(files.rename(p, "got.txt"), EACCES);
    }
    // A symlink to a file outside is never followed to it.
    for (const int flags : {O_RDONLY, O_WRONLY | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
        // outlink is not in the list above because the link itself lies inside the root: it may be
        // removed, as the next test shows, but not opened.
        EXPECT_EQ(files.open("outlink", flags), -EACCES);
    }
    // The root and what is above it are never removed or renamed.
    for (const std::string p : {".", "..", "", "sub/..", "sub/"}) {
        SCOPED_TRACE(p);
        // Which error comes back is left open here; only success is ruled out.
        EXPECT_NE(files.remove(p), 0);
        EXPECT_NE(files.rename(p, "x"), 0);
    }
    // This path lies outside base, where outside_untouched() does not look.
    EXPECT_FALSE(fs::exists("/tmp/semihost-new.txt"));
    EXPECT_EQ(contents(root / "in.txt"), "inside\n");
    outside_untouched();
}

TEST_F(Tree, PathsInsideTheRootWork) {
    const HostFiles files(root);
    // Two dots are not refused as such: sub/../in.txt ends inside the root and must open.
    for (const std::string p : {"in.txt", "sub/../in.txt", "./in.txt", "inlink"}) {
        SCOPED_TRACE(p);
        const int fd = files.open(p, O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[16] = {};
        // "inside\n" is 7 bytes; the rest of the zeroed buffer ends the string for the comparison
        // below.
        EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
        EXPECT_STREQ(buf, "inside\n");
        ::close(fd);
    }
    // The descriptor belongs to the caller, who has to close it.
    const int fd = files.open("sub/new.txt", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(files.rename("sub/new.txt", "moved.txt"), 0);
    EXPECT_EQ(contents(root / "moved.txt"), "x");
    // A symlink out is removed itself, never what it points at.
    EXPECT_EQ(files.remove("outlink"), 0);
    EXPECT_EQ(files.remove("moved.txt"), 0);
    EXPECT_EQ(files.remove("moved.txt"), ENOENT);
    EXPECT_EQ(files.open("absent", O_RDONLY), -ENOENT);
    outside_untouched();
}

TEST_F(Tree, WithoutARootNothingOnTheHostIsReachable) {
    const HostFiles none;
    EXPECT_FALSE(none.rooted());
    EXPECT_EQ(none.open((root / "in.txt").string(), O_RDONLY), -EACCES);
    // A relative name must not fall back to the directory the emulator was started in.
    EXPECT_EQ(none.open("new.txt", O_WRONLY | O_CREAT), -EACCES);
    EXPECT_EQ(none.remove((root / "in.txt").string()), EACCES);
    EXPECT_EQ(none.rename((root / "in.txt").string(), "x"), EACCES);
    EXPECT_TRUE(fs::exists(root / "in.txt"));
    // A root that is a file or does not exist is rejected on construction, before any operation
    // can use it.
    EXPECT_THROW(HostFiles((root / "in.txt").string()), std::runtime_error);
    EXPECT_THROW(HostFiles((base / "absent").string()), std::runtime_error);
}

// The firmware's RAM, as the operations see it.
class Ram final : public Semihost::Memory {
public:
    static constexpr uint32_t base = 0x20000000;
    bool read(uint32_t addr, std::span<uint8_t> out) const override {
        // The first test keeps addr - base from wrapping. A range is taken whole or not at all: 3
        // bytes at 0x20000FFE end at 0xFFE + 3 = 4097, past the 4096 held, so nothing is copied
        // and false is returned.
        if (addr < base || addr - base + out.size() > bytes.size()) {
            return false;
        }
        std::copy_n(bytes.begin() + (addr - base), out.size(), out.begin());
        return true;
    }
    bool write(uint32_t addr, std::span<const uint8_t> in) override {
        if (addr < base || addr - base + in.size() > bytes.size()) {
            return false;
        }
        std::copy(in.begin(), in.end(), bytes.begin() + (addr - base));
        return true;
    }
    // Adds no NUL and leaves the bytes after the text as they were, so a caller that needs a
    // terminator must include it.
    uint32_t put(uint32_t at, std::string_view s) {
        std::copy(s.begin(), s.end(), bytes.begin() + (at - base));
        return at;
    }
    // Stores each word low byte first, as the target does: 0x20001000 becomes 00 10 00 20. Returns
    // the start address so that the result can be passed straight to a call.
    uint32_t words(uint32_t at, std::initializer_list<uint32_t> w) {
        uint32_t a = at;
        for (const uint32_t v : w) {
            for (int s = 0; s < 32; s += 8) {
                bytes[a++ - base] = static_cast<uint8_t>(v >> s);
            }
        }
        return at;
    }
    uint32_t word(uint32_t at) const {
        uint32_t v = 0;
        // Starts at the highest byte so that each shift makes room for the next lower one; the
        // inverse of words().
        for (int i = 3; i >= 0; --i) {
            v = v << 8 | bytes[at - base + static_cast<uint32_t>(i)];
        }
        return v;
    }
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);
};

constexpr uint32_t name_at = Ram::base + 0x100;
// Names, argument blocks and data have areas of their own, so filling one for a call does not
// overwrite another.
constexpr uint32_t block_at = Ram::base + 0x200;
constexpr uint32_t buf_at = Ram::base + 0x400;
constexpr uint32_t minus1 = 0xFFFFFFFF;

struct Host {
    Host() { sh.set_cmdline("selftest rooted 3"); }
    // These four words are what heapinfo hands back, in this order. The member does not hide the
    // namespace of the same name: before :: the compiler looks only for namespaces and types.
    Semihost sh{{0x20001000, 0x20038000, 0x2003FFF8, 0x20038000}};
    Ram ram;
    double seconds = 0;
    // Each call reuses block_at, so results returned in the block must be read before the next
    // call.
    uint32_t call(uint32_t op, std::initializer_list<uint32_t> block) {
        return sh.call(op, ram.words(block_at, block), ram, seconds);
    }
    // The length goes along as the third word, so the name needs no NUL and leftovers of a longer,
    // earlier name do no harm.
    uint32_t open(std::string_view name, uint32_t mode) {
        ram.put(name_at, name);
        return call(sh::open, {name_at, mode, static_cast<uint32_t>(name.size())});
    }
};

TEST(Semihost, ConsoleHandlesWriteToOutputAndErrorAndReadInput) {
    Host h;
    std::string seen;
    // The stream tag and the semicolon make the order and the size of each piece visible in the
    // comparison below.
    h.sh.on_output = [&](Semihost::Stream s, std::string_view t) {
        seen += (s == Semihost::Stream::Out ? "out:" : "err:") + std::string(t) + ";";
    };
    std::string input = "ab\ncd";
    // An empty optional stands for the end of input.
    h.sh.read_input = [&]() -> std::optional<uint8_t> {
        if (input.empty()) {
            return std::nullopt;
        }
        const char c = input.front();
        input.erase(0, 1);
        return static_cast<uint8_t>(c);
    };
    // The same name opens three different streams, and the mode chooses: 0 is input, 4 output and
    // 8 error.
    const uint32_t in = h.open(":tt", 0);
    const uint32_t out = h.open(":tt", 4);
    const uint32_t err = h.open(":tt", 8);
    EXPECT_NE(in, minus1);
    EXPECT_NE(out, in);
    EXPECT_NE(err, out);
    h.ram.put(buf_at, "hello");
    // write returns the number of bytes not written, so 0 is full success.
    EXPECT_EQ(h.call(sh::write, {out, buf_at, 5}), 0U) << "all written";
    EXPECT_EQ(h.call(sh::write, {err, buf_at, 2}), 0U);
    EXPECT_EQ(h.call(sh::istty, {out}), 1U);
    // A console read gives a line at a time; the rest is what was not read.
    EXPECT_EQ(h.call(sh::read, {in, buf_at, 10}), 7U);
    EXPECT_EQ(std::string(h.ram.bytes.begin() + 0x400, h.ram.bytes.begin() + 0x403), "ab\n");
    // readc draws on the same input as read. Getting 'c' shows that the read stopped at the line
    // end and took nothing beyond it.
    EXPECT_EQ(h.sh.call(sh::readc, 0, h.ram, 0), static_cast<uint32_t>('c'));
    // The length is given because a string built from the bare literal would stop before the NUL,
    // which write0 needs to find its end. writec then takes the single byte at buf_at + 1, the
    // '0'.
    h.ram.put(buf_at, std::string("W0\0", 3));
    EXPECT_EQ(h.sh.call(sh::write0, buf_at, h.ram, 0), 0U);
    EXPECT_EQ(h.sh.call(sh::writec, buf_at + 1, h.ram, 0), 0U);
    EXPECT_EQ(seen, "out:hello;err:he;out:W0;out:0;");
    EXPECT_EQ(h.sh.output(Semihost::Stream::Out), "helloW00");
    EXPECT_EQ(h.sh.output(Semihost::Stream::Err), "he");
    EXPECT_EQ(h.call(sh::close, {out}), 0U);
    EXPECT_EQ(h.call(sh::write, {out, buf_at, 5}), minus1) << "a closed handle";
    EXPECT_EQ(h.call(sh::close, {out}), minus1);
    // The reason for the last failure is fetched by a separate call.
    EXPECT_EQ(h.sh.call(sh::errno_, 0, h.ram, 0), static_cast<uint32_t>(EBADF));
}

TEST(Semihost, FeaturesFileNamesExitExtendedAndStderr) {
    Host h;
    // This name is answered by the emulator itself, so it opens although Host sets no root.
    const uint32_t f = h.open(":semihosting-features", 0);
    ASSERT_NE(f, minus1);
    EXPECT_EQ(h.call(sh::flen, {f}), 5U);
    EXPECT_EQ(h.call(sh::istty, {f}), 0U);
    EXPECT_EQ(h.call(sh::seek, {f, 4}), 0U);
    // The file is 5 bytes long, so after the seek to 4 one byte is read and 4 - 1 = 3 are reported
    // as not read.
    EXPECT_EQ(h.call(sh::read, {f, buf_at, 4}), 3U) << "one byte left after the seek";
    EXPECT_EQ(h.ram.bytes[0x400], 0x03) << "SH_EXT_EXIT_EXTENDED | SH_EXT_STDOUT_STDERR";
    EXPECT_EQ(h.call(sh::seek, {f, 0}), 0U);
    EXPECT_EQ(h.call(sh::read, {f, buf_at, 5}), 0U);
    EXPECT_EQ(std::string(h.ram.bytes.begin() + 0x400, h.ram.bytes.begin() + 0x404), "SHFB");
    EXPECT_EQ(h.open(":semihosting-features", 4), minus1) << "read-only";
    EXPECT_EQ(h.open("anything.txt", 0), minus1) << "no root";
    EXPECT_EQ(h.sh.call(sh::errno_, 0, h.ram, 0), static_cast<uint32_t>(EACCES));
}

TEST(Semihost, TimeIsTheEmulatorsClock) {
    Host h;
    h.seconds = 2.5;
    // clock counts hundredths of a second, so 2.5 s is 250; time drops the fraction and gives 2.
    EXPECT_EQ(h.sh.call(sh::clock, 0, h.ram, h.seconds), 250U);
    EXPECT_EQ(h.sh.call(sh::time, 0, h.ram, h.seconds), 2U);
    EXPECT_EQ(h.sh.call(sh::tickfreq, 0, h.ram, h.seconds), 1'000'000U);
    h.seconds = 5000.0; // more microseconds than a word holds
    EXPECT_EQ(h.sh.call(sh::elapsed, block_at, h.ram, h.seconds), 0U);
    // The low word comes first. 5000 s at 1,000,000 ticks each is 5,000,000,000 = 1 * 2^32 +
    // 705,032,704, so a result cut to one word would fail here.
    const uint64_t ticks = uint64_t{h.ram.word(block_at + 4)} << 32 | h.ram.word(block_at);
    EXPECT_EQ(ticks, 5'000'000'000U);
}

TEST(Semihost, CommandLineHeapAndSystem) {
    Host h;
    EXPECT_EQ(h.call(sh::get_cmdline, {buf_at, 64}), 0U);
    // The call writes the length back over the size in the block, without the NUL: "selftest
    // rooted 3" has 17 characters. The buffer must hold 18, which is why 17 fails below.
    EXPECT_EQ(h.ram.word(block_at + 4), 17U);
    EXPECT_STREQ(reinterpret_cast<const char *>(&h.ram.bytes[0x400]), "selftest rooted 3");
    EXPECT_EQ(h.call(sh::get_cmdline, {buf_at, 17}), minus1) << "no room for the NUL";
    h.ram.words(block_at + 0x40, {});
    // The block holds a pointer to where the four words go, not the words themselves.
    EXPECT_EQ(h.call(sh::heapinfo, {buf_at}), 0U);
    EXPECT_EQ(h.ram.word(buf_at), 0x20001000U);
    EXPECT_EQ(h.ram.word(buf_at + 8), 0x2003FFF8U);
    h.ram.put(name_at, "rm -rf /");
    EXPECT_EQ(h.call(sh::system, {name_at, 8}), minus1);
    EXPECT_EQ(h.sh.call(sh::errno_, 0, h.ram, 0), static_cast<uint32_t>(EPERM));
    // A block outside memory is an error, not a crash.
    EXPECT_EQ(h.sh.call(sh::write, 0x10, h.ram, 0), minus1);
    EXPECT_EQ(h.sh.call(sh::errno_, 0, h.ram, 0), static_cast<uint32_t>(EFAULT));
    EXPECT_EQ(h.call(sh::iserror, {minus1}), 1U);
    EXPECT_EQ(h.call(sh::iserror, {3}), 0U);
    // None of the failed calls above may end the run; the firmware gets an error and goes on.
    EXPECT_FALSE(h.sh.ending());
}

TEST(Semihost, ExitEndsWithTheFirmwaresStatusOrAFaultNamingTheReason) {
    struct Case {
        uint32_t op;
        uint32_t reason;
        uint32_t code;
        // Empty when the run ends in a fault, which has no exit status.
        std::optional<int> status;
        const char *fault;
    };
    const Case cases[] = {
        {sh::exit, sh::application_exit, 0, 0, ""},
        {sh::exit_extended, sh::application_exit, 3, 3, ""},
        {sh::exit_extended, sh::application_exit, 0xFFFFFFFF, -1, ""},
        {sh::exit, 0x20023, 0, std::nullopt, "ADP_Stopped_RunTimeErrorUnknown (0x20023)"},
        {sh::exit_extended, 0x20000, 1, std::nullopt, "ADP_Stopped_BranchThroughZero (0x20000)"},
        {sh::exit, 0x12345, 0, std::nullopt, "reason 0x12345"},
        {0x99, 0, 0, std::nullopt, "unknown semihosting operation 0x99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Host h;
        // exit_extended takes the address of a block with reason and code, while exit takes the
        // reason itself as its argument, so the two cannot be called alike.
        if (c.op == sh::exit_extended) {
            h.call(c.op, {c.reason, c.code});
        } else {
            h.sh.call(c.op, c.reason, h.ram, 0);
        }
        ASSERT_TRUE(h.sh.ending());
        EXPECT_EQ(h.sh.ending()->code, c.status);
        EXPECT_NE(h.sh.ending()->fault.find(c.fault), std::string::npos) << h.sh.ending()->fault;
        // The ending stays set until reset(), which must clear it before the machine can run
        // again.
        h.sh.reset();
        EXPECT_FALSE(h.sh.ending());
    }
}

std::string selftest() {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/semihosting-images/selftest.elf";
}

TEST(SemihostMachine, ServesTheCallsOrFaultsAsTheChipWithoutADebugger) {
    {
        Machine m(load_image(selftest()));
        // Set before boot() because the program reads its arguments at start: the mode is
        // "unrooted" and 5 is the status it returns if no case fails.
        m.semihost().set_cmdline("selftest unrooted 5");
        const Stop s = m.boot();
        EXPECT_EQ(s.reason, StopReason::Exited) << s.message;
        EXPECT_EQ(m.exit_status(), 5);
        // One check of time() and three in unrooted() make four cases.
        EXPECT_NE(m.semihost().output(Semihost::Stream::Out).find("4 cases, 0 failed"),
                  std::string::npos)
            << m.semihost().output(Semihost::Stream::Out);
        EXPECT_GT(m.semihost().calls(), 4U);
        EXPECT_EQ(s.function, "_kill_shared");
    }
    {
        Machine m(load_image(selftest()), Options{.semihosting = false});
        const Stop s = m.boot();
        EXPECT_EQ(s.reason, StopReason::Fault);
        // 171 is 0xAB in decimal. With semihosting off, the first such breakpoint stops the run as
        // a fault and no call is counted.
        EXPECT_NE(s.message.find("breakpoint `bkpt #171`"), std::string::npos) << s.message;
        EXPECT_EQ(m.semihost().calls(), 0U);
    }
}

} // namespace
} // namespace tarvex::emu
