// libFuzzer target for the readers of untrusted files: any bytes, as a raw
// image or an ELF file (imgcheck), as a GCC call-graph file or an image with
// .stack_sizes (memreport), must give a report or the reader's own error;
// never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "elf_file.h"
#include "imgcheck.h"
#include "stack.h"

namespace {

void stack_bound(const tarvex::memreport::CallGraph &g) {
    (void)tarvex::memreport::worst_case(g, "start");
    if (!g.empty()) {
        (void)tarvex::memreport::worst_case(g, g.begin()->first);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    try {
        const auto image = tarvex::imgcheck::read_image(file, "fuzz");
        const auto report = tarvex::imgcheck::check(image, "fuzz");
        (void)tarvex::imgcheck::text_report(report);
        (void)tarvex::imgcheck::json_report(report).dump();
    } catch (const tarvex::imgcheck::InputError &) {
    }

    tarvex::memreport::CallGraph g;
    tarvex::memreport::parse_callgraph(std::string_view(reinterpret_cast<const char *>(data), size),
                                       g);
    stack_bound(g);
    try {
        stack_bound(tarvex::memreport::callgraph_from_elf(tarvex::elf::File::parse(file, "fuzz")));
    } catch (const tarvex::elf::Error &) {
    }
    return 0;
}
