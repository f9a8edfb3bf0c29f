// memreport: flash and RAM use of a linked image, and the worst-case stack
// depth from the entry point checked against the stack the layout reserves.
// Runs after every link. Exit status: 0 the bound fits the stack, 1 it does
// not fit or cannot be shown to fit, 2 for input it cannot use (a file it
// cannot read, no call graph, an unknown --root).
#include <iostream>

#include <fmt/format.h>

#include "cli.h"
#include "elf_file.h"
#include "stack.h"

namespace {

// A section the image does not have counts as zero bytes, so an image without .rodata, for
// example, still gets its totals.
uint32_t section_size(const tarvex::elf::File &f, const char *name) {
    const auto *s = f.section(name);
    return s != nullptr ? s->size : 0;
}

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that is before the digits at index 1 and 4, giving 1,234,567; the test on i keeps 123456 from
// starting with a comma.
std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

// Prints the memory figures first, then finds a call graph, settles the root and compares the
// bound with the reserved stack. The figures therefore appear even when the later steps end with
// status 1 or 2 for want of a usable bound.
int run(int argc, char **argv) {
    tarvex::cli::App app{
        "Flash, RAM and worst-case stack use of a firmware image.\n"
        "Exit status: 0 the stack bound fits, 1 it does not fit or is unknown, 2 input "
        "it cannot use."};
    std::string elf_path;
    std::vector<std::string> dirs;
    std::string root = "start";
    app.add_option("image", elf_path, "firmware.elf")->required();
    app.add_option("--callgraph", dirs,
                   "folders holding GCC's .ci call-graph files (default: the image's .stack_sizes "
                   "section, else the .ci files of its sources below the image's folder)");
    app.add_option("--root", root, "where execution begins")->capture_default_str();
    if (const auto status = app.parse(argc, argv, 2)) {
        return *status;
    }

    try {
        const auto f = tarvex::elf::File::load(elf_path);
        const uint32_t code = section_size(f, ".text");
        const uint32_t constants = section_size(f, ".rodata");
        const uint32_t data = section_size(f, ".data");
        const uint32_t bss = section_size(f, ".bss");
        // The flash image ends where the load copy of .data ends, counted from the flash base. A
        // copy at 0x90420000 with 0x400 bytes gives 0x20400, printed as 132,096.
        const uint32_t image = f.address_of("_data_section_start_flash") + data - 0x90400000;
        const uint32_t stack_top = f.address_of("_stack_start");
        const uint32_t stack_bottom = f.address_of("_stack_end");
        if (stack_bottom > stack_top) {
            // The difference would wrap to a stack of nearly 4 GB that fits anything.
            fmt::print(stderr,
                       "{}: _stack_end (0x{:08X}) lies above _stack_start (0x{:08X}): no "
                       "stack is reserved\n",
                       elf_path, stack_bottom, stack_top);
            return 2;
        }
        // Cannot wrap after the test above. Equal addresses get through and give a stack of zero
        // bytes, which any bound above zero then fails to fit.
        const uint32_t stack = stack_top - stack_bottom;
        const uint32_t heap = f.address_of("_heap_end") - f.address_of("_heap_start");
        fmt::print("{}: flash {} bytes: code {}, constants {}, .data load image {}, records and "
                   "fills {}\n",
                   elf_path, grouped(image), grouped(code), grouped(constants), grouped(data),
                   grouped(image - code - constants - data));
        fmt::print("{}: RAM: .data {}, .bss {}, stack {} reserved, free heap {}\n", elf_path,
                   grouped(data), grouped(bss), grouped(stack), grouped(heap));

        const auto graph = tarvex::memreport::callgraph_for(f, elf_path, dirs);
        // Without a graph there is no bound to judge, so this counts as unusable input with status
        // 2, not as a stack that does not fit.
        if (graph.empty()) {
            fmt::print(stderr,
                       "{}: no call graph for the stack bound: neither a .stack_sizes section "
                       "(clang -fstack-size-section) nor .ci files of its sources (GCC "
                       "-fcallgraph-info=su) {}; name their folder with --callgraph DIR\n",
                       elf_path,
                       dirs.empty() ? "below the image's folder" : "in the folders given");
            return 2;
        }
        std::string why;
        // Looks up what the user typed among the graph's functions. On failure why carries the
        // reason for the message.
        const auto name = tarvex::memreport::function_named(graph, root, why);
        if (!name) {
            fmt::print(stderr, "{}: --root {}: {}\n", elf_path, root, why);
            return 2;
        }
        // From here on root is the name the lookup returned, which may differ from the one typed;
        // worst_case must be given that one.
        root = *name;
        const auto bound = tarvex::memreport::worst_case(graph, root);
        std::string chain;
        // Joins the functions on the deepest path in order, as in "start > main > draw", with no
        // separator before the first.
        for (const auto &fn : bound.path) {
            chain += (chain.empty() ? "" : " > ") + tarvex::elf::readable_name(fn);
        }
        fmt::print("{}: stack worst case from {}: {} bytes of {} ({})\n", elf_path,
                   tarvex::elf::readable_name(root), grouped(bound.bytes), grouped(stack), chain);
        // Tested before the size, because a bound with open problems proves nothing even when its
        // number is small enough. The line above has already printed that number, and each problem
        // is then listed on the error stream.
        if (!bound.sound()) {
            for (const auto &p : bound.problems) {
                fmt::print(stderr, "{}: stack bound unknown: {}\n", elf_path, p);
            }
            return 1;
        }
        // A bound equal to the reserved size still fits.
        if (bound.bytes > stack) {
            fmt::print(stderr, "{}: the worst-case stack ({} bytes) does not fit the {} reserved\n",
                       elf_path, grouped(bound.bytes), grouped(stack));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        // Whatever was thrown while loading the image or working out the graph and bound ends as
        // status 2, so a failure is never taken for a verdict on the stack.
        fmt::print(stderr, "memreport: {}\n", e.what());
        return 2;
    }
}

} // namespace

int main(int argc, char **argv) {
    // A report that was not written is no verdict.
    return tarvex::cli::close_stdout("memreport", run(argc, argv), 2);
}
