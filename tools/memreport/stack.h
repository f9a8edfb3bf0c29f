// Worst-case stack depth from a call graph with frame sizes: the
// compiler's call-graph files (GCC -fcallgraph-info=su, one VCG file per
// object), or the linked image itself (clang -fstack-size-section).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::elf {
class File;
}

namespace tarvex::memreport {

struct Function {
    uint64_t frame = 0;
    bool sized = false;   // a frame size is known (the function was compiled here)
    bool dynamic = false; // the frame size depends on run-time values (alloca, VLAs)
    std::vector<std::string> callees;
};

using CallGraph = std::map<std::string, Function>; // by symbol name

// Callee names for calls that no function can be named for: a call through
// a register, and (decoded from an image) a BL to an address where no
// function starts, as this prefix and the address in hex.
inline constexpr const char *indirect_call = "__indirect_call";
inline constexpr const char *unknown_target = "__call_to_0x";
// The callee of an edge line whose target cannot be read (a damaged file):
// the bound through its caller is unknown, not smaller.
inline constexpr const char *unreadable_edge = "__unreadable_edge";

// Adds the nodes and edges of one .ci file. Lines it does not know are
// skipped, but an edge from a function to a target it cannot read is a call
// to unreadable_edge; a frame size too large for 64 bits is kept as the largest value.
void parse_callgraph(std::string_view text, CallGraph &graph);
// Every *.ci file below the given folders; with sources, only the files of
// those sources (by file name, as the image's FILE symbols list them).
// Throws elf::Error for a folder or file it cannot read.
CallGraph load_callgraphs(const std::vector<std::string> &dirs,
                          const std::vector<std::string> &sources = {});
// The file names of the sources an image was linked from (its STT_FILE
// symbols).
std::vector<std::string> source_files(const elf::File &image);
// The same from a linked Thumb image: frame sizes from its .stack_sizes
// section (clang -fstack-size-section), calls decoded from the code (BL,
// and BLX through a register as an indirect call). Empty without the section.
CallGraph callgraph_from_elf(const elf::File &image);

// The call graph for an image: GCC's .ci files in the given folders; without
// folders, the image's own .stack_sizes section (clang), else the .ci files
// of its sources below the image's folder (GCC). Empty when there is none.
CallGraph callgraph_for(const elf::File &image, const std::string &image_path,
                        const std::vector<std::string> &dirs);

// The graph's name for a function: the name as given, or the one function
// whose readable name it is ("port_regs" for GCC's "file.cpp:_ZN..."). None,
// with the reason in why, when there is none or more than one.
std::optional<std::string> function_named(const CallGraph &graph, const std::string &name,
                                          std::string &why);

struct Bound {
    uint64_t bytes = 0;                // deepest chain of frames from the root
    std::vector<std::string> path;     // that chain, root first
    std::vector<std::string> problems; // why the bound is not sound, if it is not
    bool sound() const { return problems.empty(); }
};

// Walks the graph with an explicit stack: a call chain of any depth costs
// heap, never host stack.
Bound worst_case(const CallGraph &graph, const std::string &root);

} // namespace tarvex::memreport
