// The static worst-case stack bound (from the compiler's call graph)
// against the deepest stack pointer the emulator sees: the bound must never
// be below what really happens.
#include "firmware_fixture.h"

#include <unicorn/unicorn.h>

#include "stack.h"

namespace tarvex::test {
namespace {

// Compares the stack use computed from the call graph with the use measured while the same code
// runs in the emulator. The graph is loaded before each test, and worst_case adds up frames along
// the deepest path from a named function. The measured depth is a starting stack pointer minus the
// lowest one seen, so it can show a bound to be too small but cannot prove it large enough for
// other inputs.
class StackBound : public Firmware {
protected:
    Options options() const override {
        Options o;
        // lowest_sp() is what the measurements rest on, so tracking is switched on for this
        // fixture.
        o.track_stack = true;
        return o;
    }
    void SetUp() override {
        // The base set-up comes first because the fallback below reads the image through m.
        Firmware::SetUp();
        // GCC's call-graph files, or (clang) the image's own .stack_sizes.
        graph =
            memreport::load_callgraphs({firmware_dir() + "/src/CMakeFiles/firmware_objects.dir"});
        if (graph.empty()) {
            graph = memreport::callgraph_from_elf(*m->image().elf);
        }
        ASSERT_FALSE(graph.empty()) << "no call graph for this image";
    }
    memreport::CallGraph graph;
};

TEST_F(StackBound, BoundHoldsForTheBoot) {
    const auto bound = memreport::worst_case(graph, "start");
    // The message is evaluated on failure alone, so front() is not called on the list of problems
    // of a sound bound.
    ASSERT_TRUE(bound.sound()) << bound.problems.front();
    const Stop s = m->boot();
    ASSERT_EQ(s.reason, StopReason::Idle);
    const uint32_t seen = m->image().initial_sp - m->lowest_sp();
    // A depth of zero would satisfy the bound whatever its value, so it counts as a failed
    // measurement.
    EXPECT_GT(seen, 0U);
    EXPECT_GE(bound.bytes, seen);
    EXPECT_LE(bound.bytes, 0x7FF8U) << "fits the stack";
}

TEST_F(StackBound, BoundHoldsForEveryLibraryFunction) {
    struct Case {
        const char *fn;
        std::initializer_list<uint32_t> args;
    };
    // Port, pin and row numbers are within range, so the calls do their work instead of returning
    // early, and the waits are short: ms_wait(1) is 960 passes.
    const Case cases[] = {
        {"set_output_pin", {1, 5, 1}},
        {"read_input_pin", {2, 3}},
        {"enable_gpio_x_rcc", {2}},
        {"us_wait", {3}},
        {"ms_wait", {1}},
        {"led_init", {}},
        {"set_led_red", {1}},
        {"set_led_green", {1}},
        {"set_led_blue", {1}},
        {"set_led_all", {1}},
        {"keyboard_init", {}},
        {"activate_row", {4}},
        {"keyboard_scan", {}},
        {"tarvex_init", {}},
    };
    for (const Case &c : cases) {
        fresh();
        const auto bound = memreport::worst_case(graph, c.fn);
        ASSERT_TRUE(bound.sound()) << c.fn << ": " << bound.problems.front();
        // Rounding down to 8 bytes keeps alignment padding out of the function's own use.
        const uint32_t sp = m->reg(UC_ARM_REG_SP) & ~7U;
        // Must come just before the call, or a deeper point reached earlier would be taken for
        // this function's.
        m->reset_lowest_sp();
        call(c.fn, c.args);
        const uint32_t seen = sp - m->lowest_sp();
        EXPECT_GE(bound.bytes, seen) << c.fn;
        EXPECT_GT(seen, 0U) << c.fn << ": the emulator saw no frame at all";
    }
}

// One graph holds every case, and each query judges what its start function reaches: a calls b, so
// 16 + 24 = 40 bytes, untouched by the recursion in c. A dynamic frame is refused although its
// node gives 40 bytes.
TEST(StackGraph, RecursionAndIndirectCallsMakeTheBoundUnsound) {
    memreport::CallGraph g;
    memreport::parse_callgraph(R"ci(graph: { title: "x.cpp"
node: { title: "a" label: "void a()\nx.cpp:1:1\n16 bytes (static)" }
node: { title: "b" label: "void b()\nx.cpp:2:1\n24 bytes (static)" }
edge: { sourcename: "a" targetname: "b" label: "x.cpp:1:2" }
node: { title: "c" label: "void c()\nx.cpp:3:1\n8 bytes (static)" }
edge: { sourcename: "c" targetname: "c" label: "x.cpp:3:2" }
node: { title: "d" label: "void d()\nx.cpp:4:1\n8 bytes (static)" }
edge: { sourcename: "d" targetname: "__indirect_call" label: "x.cpp:4:2" }
node: { title: "e" label: "void e()\nx.cpp:5:1\n40 bytes (dynamic)" }
})ci",
                               g);
    const auto ab = memreport::worst_case(g, "a");
    EXPECT_TRUE(ab.sound());
    EXPECT_EQ(ab.bytes, 40U);
    EXPECT_EQ(ab.path, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(memreport::worst_case(g, "c").sound()) << "recursion";
    EXPECT_FALSE(memreport::worst_case(g, "d").sound()) << "indirect call";
    EXPECT_FALSE(memreport::worst_case(g, "e").sound()) << "dynamic frame";
    EXPECT_FALSE(memreport::worst_case(g, "nowhere").sound()) << "unknown function";
}

} // namespace
} // namespace tarvex::test
