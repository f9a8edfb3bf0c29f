// Worst-case stack depth from a call graph with frame sizes: the
// compiler's call-graph files (GCC -fcallgraph-info=su, one VCG file per
// object), or the linked image itself (clang -fstack-size-section).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvex::elf {
class File;
}

namespace tarvex::memreport {

struct Function {
    uint32_t frame = 0;
    bool sized = false;   // a frame size is known (the function was compiled here)
    bool dynamic = false; // the frame size depends on run-time values (alloca, VLAs)
    std::vector<std::string> callees;
};

using CallGraph = std::map<std::string, Function>; // by symbol name

// Adds the nodes and edges of one .ci file.
void parse_callgraph(const std::string &text, CallGraph &graph);
// Every *.ci file below the given folders.
CallGraph load_callgraphs(const std::vector<std::string> &dirs);
// The same from a linked Thumb image: frame sizes from its .stack_sizes
// section (clang -fstack-size-section), calls decoded from the code (BL,
// and BLX through a register as an indirect call). Empty without the section.
CallGraph callgraph_from_elf(const elf::File &image);

struct Bound {
    uint32_t bytes = 0;                // deepest chain of frames from the root
    std::vector<std::string> path;     // that chain, root first
    std::vector<std::string> problems; // why the bound is not sound, if it is not
    bool sound() const { return problems.empty(); }
};

Bound worst_case(const CallGraph &graph, const std::string &root);

} // namespace tarvex::memreport
