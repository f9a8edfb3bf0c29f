// The stack bound's readers and walk on inputs that broke them: huge
// labels, deep chains, frames past 32 bits, and calls the bound cannot
// follow in a clang image.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include <elf.h>

#include "elf_file.h"
#include "stack.h"

namespace tarvex::memreport {
namespace {

// Call graphs are built as text by node() and edge(), read by parse() and handed to worst_case(),
// whose Bound holds the byte total, the path that reaches it and the problems that make it
// unsound. The deep-chain test fills the graph directly instead. The ClangImage tests get theirs
// from an ELF image through callgraph_from_elf(): SetUp() loads the image and finds one call in
// it, a test patches that call in memory, and the graph is then built again from the patched
// bytes. They are skipped when no suitable image is found.
CallGraph parse(const std::string &text) {
    CallGraph g;
    parse_callgraph(text, g);
    return g;
}

// The doubled backslashes put a literal backslash and n into the label, so the whole node stays on
// one line of the file; only the last \n is a real line end. Names and sizes go in unescaped, so a
// quote in either would end the field early.
std::string node(const std::string &name, const std::string &size) {
    return "node: { title: \"" + name + "\" label: \"void " + name + "()\\nx.cpp:1:1\\n" + size +
           "\" }\n";
}

// Source and target are matched to nodes by title, so both must be spelled exactly as in node(). A
// target without a node is allowed, as with __indirect_call below.
std::string edge(const std::string &from, const std::string &to) {
    return "edge: { sourcename: \"" + from + "\" targetname: \"" + to +
           "\" label: \"x.cpp:2:3\" }\n";
}

TEST(CallGraphFile, FramesAndQualifiers) {
    struct Case {
        const char *label;
        bool sized;
        uint64_t frame;
        bool dynamic;
    };
    // An unreadable size must give sized == false, not merely a frame of 0, or a function of
    // unknown size would count as free. A number too big for 64 bits sticks at UINT64_MAX instead
    // of wrapping to something small, and "dynamic,bounded" still counts as dynamic.
    const Case cases[] = {
        {"16 bytes (static)", true, 16, false},
        {"40 bytes (dynamic)", true, 40, true},
        {"40 bytes (dynamic,bounded)", true, 40, true},
        // Wrapped to 0 in 32 bits and passed as "0 bytes".
        {"4294967296 bytes (static)", true, 4294967296ULL, false},
        {"99999999999999999999999 bytes (static)", true, UINT64_MAX, false},
        {"no size here", false, 0, false},
        {" bytes (static)", false, 0, false},
    };
    for (const Case &c : cases) {
        const CallGraph g = parse(node("f", c.label));
        // The node must exist even when its size cannot be read; stopping here also keeps at()
        // below from throwing.
        ASSERT_EQ(g.count("f"), 1U) << c.label;
        const Function &f = g.at("f");
        EXPECT_EQ(f.sized, c.sized) << c.label;
        EXPECT_EQ(f.frame, c.frame) << c.label;
        EXPECT_EQ(f.dynamic, c.dynamic) << c.label;
    }
}

TEST(CallGraphFile, MalformedLinesAreSkippedAndADamagedEdgeIsUnknown) {
    // No node line names "a" here, so its entry comes from the edges alone. The first edge lacks a
    // target and leaves the unreadable_edge marker; the next two are identical and must add "b"
    // once. The last line has no line end.
    const CallGraph g = parse("graph: { title: \"x.cpp\"\n"
                              "node: { title: \"unterminated label: \"8 bytes (static)\n"
                              "node: { title: \"\" label: \"void f()\\n8 bytes (static)\" }\n"
                              "edge: { sourcename: \"a\" }\n"
                              "edge: { sourcename: \"a\" targetname: \"b\" }\n"
                              "edge: { sourcename: \"a\" targetname: \"b\" }\n"
                              "node: { title: \"q\\\"uoted\" label: \"8 bytes (static)\" }\n"
                              "}");
    // A damaged edge hides a call: its caller's bound becomes unknown.
    EXPECT_EQ(g.at("a").callees, (std::vector<std::string>{unreadable_edge, "b"}))
        << "one edge, once";
    // Here "a" has a readable frame and no other edge, so the damaged edge is what brings this
    // problem about.
    const auto problems =
        worst_case(parse(node("a", "8 bytes (static)") + "edge: { sourcename: \"a\" }\n"), "a")
            .problems;
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [](const std::string &p) {
        return p.find("edge whose target cannot be read") != std::string::npos;
    }));
    // The title is kept as written, backslash included, so the key is q\"uoted and not q"uoted.
    EXPECT_TRUE(g.at("q\\\"uoted").sized) << "an escaped quote stays inside the title";
    EXPECT_EQ(g.count(""), 0U);
}

// std::regex overflowed the host stack on a label this long.
TEST(CallGraphFile, FiftyKilobyteLabel) {
    // The name is long in the title as well as in the label, and the size comes after another
    // 50,000 characters, so the reader has to get through all of it to find 24.
    const std::string name(50'000, 'n');
    const CallGraph g = parse(node(name, std::string(50'000, 'x') + " 24 bytes (static)"));
    ASSERT_EQ(g.count(name), 1U);
    EXPECT_EQ(g.at(name).frame, 24U);
}

// The recursive walk overflowed the host stack on a chain this deep.
TEST(StackWalk, FiftyThousandDeepChain) {
    constexpr int depth = 50'000;
    CallGraph g;
    for (int i = 0; i < depth; ++i) {
        Function &f = g["f" + std::to_string(i)];
        f.frame = 8;
        f.sized = true;
        // The last function gets no callee. A call to f50000, which is not in the graph, would
        // make the bound unknown for want of a frame size.
        if (i + 1 < depth) {
            f.callees.push_back("f" + std::to_string(i + 1));
        }
    }
    const Bound b = worst_case(g, "f0");
    EXPECT_TRUE(b.sound());
    EXPECT_EQ(b.bytes, 8U * depth);
    // The length is asserted first because back() on an empty path is undefined.
    ASSERT_EQ(b.path.size(), static_cast<size_t>(depth));
    EXPECT_EQ(b.path.back(), "f49999");
}

TEST(StackWalk, BoundsAndWhatMakesThemUnknown) {
    const CallGraph g = parse(node("a", "16 bytes (static)") + node("b", "24 bytes (static)") +
                              node("c", "8 bytes (static)") + node("d", "8 bytes (static)") +
                              node("e", "40 bytes (dynamic)") + node("big", "8 bytes (static)") +
                              node("huge", "18446744073709551615 bytes (static)") +
                              node("diamond", "4 bytes (static)") + edge("a", "b") +
                              edge("c", "c") + edge("d", "__indirect_call") + edge("big", "huge") +
                              edge("diamond", "a") + edge("diamond", "b") + edge("diamond", "e"));
    struct Case {
        const char *root;
        bool sound;
        uint64_t bytes;
        std::vector<std::string> path;
        const char *problem;
    };
    // A sum takes the root's frame plus its costliest callee: a is 16 + 24 = 40. For diamond, a
    // and e both cost 40, the path goes through a, which is listed first, and the total is 4 + 40
    // = 44; the problem in e still counts although e is off that path. Recursion adds the 8 bytes
    // of c once, and big sticks at UINT64_MAX instead of wrapping to 7.
    const Case cases[] = {
        {"a", true, 40, {"a", "b"}, ""},
        {"c", false, 8, {"c", "c"}, "recursion through c"},
        {"d", false, 8, {"d", "__indirect_call"}, "an indirect call"},
        {"e", false, 40, {"e"}, "a frame of run-time size in e"},
        {"nowhere", false, 0, {"nowhere"}, "no frame size for nowhere"},
        {"big", false, UINT64_MAX, {"big", "huge"}, "exceeds 64 bits"},
        {"diamond", false, 44, {"diamond", "a", "b"}, "run-time size in e"},
    };
    for (const Case &c : cases) {
        const Bound b = worst_case(g, c.root);
        EXPECT_EQ(b.sound(), c.sound) << c.root;
        EXPECT_EQ(b.bytes, c.bytes) << c.root;
        EXPECT_EQ(b.path, c.path) << c.root;
        if (!c.sound) {
            ASSERT_FALSE(b.problems.empty()) << c.root;
            // Only the first problem is compared, so the order in which worst_case() reports them
            // matters here.
            EXPECT_NE(b.problems.front().find(c.problem), std::string::npos)
                << c.root << ": " << b.problems.front();
        }
    }
}

// The clang path: frames from .stack_sizes, calls decoded from the code. A
// BL in main_entry of the real clang image is rewritten in place.
class ClangImage : public ::testing::Test {
protected:
    void SetUp() override {
        const char *env = std::getenv("FIRMWARE_DIRS");
        // A std::string must not be built from a null pointer, so an unset variable becomes an
        // empty list, which gives no directories and leads to the skip below.
        std::istringstream dirs(env != nullptr ? std::string(env) : std::string());
        for (std::string d; std::getline(dirs, d, ':');) {
            auto bytes = elf::read_file(d + "/firmware.elf");
            if (elf::File::parse(bytes).section(".stack_sizes") != nullptr) {
                // The loop goes on after a match, so the last suitable image in the list is the
                // one used.
                m_file = std::move(bytes);
            }
        }
        if (m_file.empty()) {
            GTEST_SKIP() << "no image with a .stack_sizes section among FIRMWARE_DIRS";
        }
        const auto f = elf::File::parse(m_file);
        // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the
        // address where its code starts.
        m_main = f.address_of("main_entry") & ~1U;
        Elf32_Ehdr h;
        std::memcpy(&h, m_file.data(), sizeof h);
        for (size_t i = 0; i < h.e_shnum; ++i) {
            Elf32_Shdr sh;
            std::memcpy(&sh, m_file.data() + h.e_shoff + i * sizeof sh, sizeof sh);
            // The order matters: once sh_addr <= m_main holds, the unsigned subtraction cannot
            // wrap, and comparing the distance with the size avoids an overflow in address plus
            // size.
            if (sh.sh_type == SHT_PROGBITS && sh.sh_addr <= m_main &&
                m_main - sh.sh_addr < sh.sh_size && (sh.sh_flags & SHF_EXECINSTR) != 0) {
                // Turns the run address into a file offset: a section at address 0x8000 and offset
                // 0x1000 would put a function at 0x8120 at offset 0x1120.
                m_text_offset = sh.sh_offset + (m_main - sh.sh_addr);
            }
        }
        // The first BL of main_entry (its call to tarvex_init).
        for (size_t off = m_text_offset;; off += 2) {
            const uint16_t hw1 = half(off);
            const uint16_t hw2 = half(off + 2);
            // The second mask tests bits 15, 14 and 12 and leaves out 13 and 11, which belong to
            // the branch offset. Bit 14 tells BL from B.W, so a plain branch does not match.
            if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {
                m_bl = off;
                break;
            }
        }
    }
    uint16_t half(size_t off) const {
        return static_cast<uint16_t>(m_file[off] | m_file[off + 1] << 8);
    }
    void put16(size_t off, uint16_t v) {
        m_file[off] = static_cast<uint8_t>(v);
        m_file[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Parses m_file anew each time, so a patch made before the call is seen.
    Bound bound() const {
        return worst_case(callgraph_from_elf(elf::File::parse(m_file)), "main_entry");
    }
    // A copy in memory, loaded again for each test; patches never reach the file on disk.
    std::vector<uint8_t> m_file;
    uint32_t m_main = 0;
    size_t m_text_offset = 0;
    size_t m_bl = 0;
};

TEST_F(ClangImage, RealImageIsSound) {
    const Bound b = bound();
    EXPECT_TRUE(b.sound()) << b.problems.front();
    EXPECT_GT(b.bytes, 0U);
}

TEST_F(ClangImage, CallThroughARegisterMakesTheBoundUnknown) {
    // BLX takes two bytes where BL took four. The NOP replaces the second half, which would
    // otherwise be decoded as an instruction of its own.
    put16(m_bl, 0x4798);     // BLX r3
    put16(m_bl + 2, 0xBF00); // NOP
    const Bound b = bound();
    ASSERT_FALSE(b.sound());
    EXPECT_NE(b.problems.front().find("an indirect call"), std::string::npos) << b.problems.front();
}

// clang ends a function with `b.w callee` where the call is its last act:
// the callee's frame counts as a call's (it was ignored: a 40 KB frame
// behind a tail call was reported to fit).
TEST_F(ClangImage, TailCallCountsAsACall) {
    const auto callees = [&] {
        return callgraph_from_elf(elf::File::parse(m_file)).at("main_entry").callees;
    };
    const std::vector<std::string> with_bl = callees();
    // Clearing bit 14 keeps the offset bits, which both encodings share, so the branch still goes
    // to the same callee and the two lists must be equal.
    put16(m_bl + 2, static_cast<uint16_t>(half(m_bl + 2) & ~0x4000U)); // BL -> B.W
    EXPECT_EQ(callees(), with_bl);
}

// The low 11 bits count halfwords, so a second half of 0xF812 becomes 0xF813. The sum is masked to
// those bits so that a carry cannot spill into the bits that make it a BL.
TEST_F(ClangImage, CallIntoTheMiddleOfAFunctionMakesTheBoundUnknown) {
    // Two bytes further: the low half of the offset grows by one halfword.
    put16(m_bl + 2,
          static_cast<uint16_t>((half(m_bl + 2) & 0xF800) | ((half(m_bl + 2) + 1) & 0x07FF)));
    const Bound b = bound();
    ASSERT_FALSE(b.sound());
    EXPECT_NE(b.problems.front().find("where no function starts"), std::string::npos)
        << b.problems.front();
}

} // namespace
} // namespace tarvex::memreport
