/*
 * Works out how much stack a function can need at worst, from a graph that maps function names to
 * frame sizes and callees. The graph comes either from .ci text, parsed line by line, or from a
 * linked Thumb image, by reading .stack_sizes and decoding branch instructions; callgraph_for
 * picks between them. Both ways fill the same CallGraph, with placeholder callee names for calls
 * whose target is unknown. function_named turns a given name into a graph key, and worst_case
 * walks depth first from such a key. Gaps it meets, such as recursion or a missing frame size, go
 * into the problems list and do not stop the walk.
 */
#include "stack.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <elf.h>
#include <fmt/format.h>

#include "elf_file.h"

namespace tarvex::memreport {

namespace {

// The quoted string behind `key` in a VCG line: `key "..."`, with the
// backslash escapes kept as written. Empty when the line has no such key.
std::optional<std::string_view> quoted(std::string_view line, std::string_view key) {
    const size_t at = line.find(key);
    if (at == std::string_view::npos || line.substr(at + key.size(), 1) != "\"") {
        return std::nullopt;
    }
    const size_t from = at + key.size() + 1;
    for (size_t i = from; i < line.size(); ++i) {
        if (line[i] == '\\') {
            // Steps over the escaped character, so that \" does not end the string.
            ++i;
        } else if (line[i] == '"') {
            return line.substr(from, i - from);
        }
    }
    // The closing quote is missing, as in a line cut short; the partial text is not returned.
    return std::nullopt;
}

// "... 16 bytes (static)" at the end of a node's label: the frame size and
// its qualifiers (static, dynamic, bounded).
struct FrameSize {
    uint64_t bytes = 0;
    bool dynamic = false;
};

std::optional<FrameSize> frame_size(std::string_view label) {
    // Searches from the right because the size stands at the end of the label, after text that
    // could contain the same words. The digits are then collected backwards from the match.
    const size_t at = label.rfind(" bytes (");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    size_t first = at;
    while (first > 0 && label[first - 1] >= '0' && label[first - 1] <= '9') {
        --first;
    }
    if (first == at) {
        return std::nullopt;
    }
    FrameSize f;
    for (size_t i = first; i < at; ++i) {
        const auto digit = static_cast<uint64_t>(label[i] - '0');
        // True exactly when bytes * 10 + digit would pass UINT64_MAX, tested before multiplying
        // because unsigned overflow wraps silently to a small frame.
        if (f.bytes > (UINT64_MAX - digit) / 10) {
            f.bytes = UINT64_MAX;
            break;
        }
        f.bytes = f.bytes * 10 + digit;
    }
    // 8 is the length of " bytes (". Only the text up to the closing parenthesis is searched, so
    // "16 bytes (dynamic,bounded)" sets dynamic, while the word elsewhere in the label does not.
    const std::string_view rest = label.substr(at + 8);
    f.dynamic = rest.substr(0, rest.find(')')).find("dynamic") != std::string_view::npos;
    return f;
}

} // namespace

void parse_callgraph(std::string_view text, CallGraph &graph) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.substr(0, 6) == "node: ") {
            const auto title = quoted(line, "title: ");
            if (!title || title->empty()) {
                continue;
            }
            // Creates the node even if no size follows. It then stays unsized, which worst_case
            // reports instead of counting the frame as a known zero.
            Function &f = graph[std::string(*title)];
            const auto label = quoted(line, "label: ");
            if (const auto size = label ? frame_size(*label) : std::nullopt) {
                // The same function can come from two objects (a variant
                // build): keep the larger frame.
                f.frame = std::max(f.frame, size->bytes);
                f.sized = true;
                f.dynamic = f.dynamic || size->dynamic;
            }
        } else if (line.substr(0, 6) == "edge: ") {
            const auto from = quoted(line, "sourcename: ");
            const auto to = quoted(line, "targetname: ");
            if (!from || from->empty()) {
                continue;
            }
            const std::string_view callee = to && !to->empty() ? *to : unreadable_edge;
            // The caller may not have had its node line yet; operator[] makes the entry now and a
            // later node line fills in the size, so the order of lines does not matter.
            auto &callees = graph[std::string(*from)].callees;
            if (std::find(callees.begin(), callees.end(), callee) == callees.end()) {
                callees.emplace_back(callee);
            }
        }
    }
}

CallGraph load_callgraphs(const std::vector<std::string> &dirs,
                          const std::vector<std::string> &sources) {
    CallGraph g;
    for (const auto &dir : dirs) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) {
            throw elf::Error(fmt::format("{}: not a folder", dir));
        }
        std::filesystem::recursive_directory_iterator it(dir, ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const auto &p = it->path();
            if (p.extension() != ".ci" || !it->is_regular_file(ec)) {
                continue;
            }
            // "main.cpp.ci" is the graph of main.cpp.
            if (!sources.empty() &&
                std::find(sources.begin(), sources.end(), p.stem().string()) == sources.end()) {
                continue;
            }
            const auto bytes = elf::read_file(p.string());
            parse_callgraph(
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), g);
        }
        // A failure to open the folder or to step through it ends the loop with ec set. Throwing
        // here keeps a half-read folder from passing as a complete graph.
        if (ec) {
            throw elf::Error(fmt::format("{}: {}", dir, ec.message()));
        }
    }
    return g;
}

std::vector<std::string> source_files(const elf::File &image) {
    std::vector<std::string> names;
    for (const auto &s : image.symbols()) {
        if (s.type == STT_FILE) {
            names.push_back(s.name);
        }
    }
    return names;
}

CallGraph callgraph_from_elf(const elf::File &image) {
    CallGraph g;
    const auto *sizes = image.section(".stack_sizes");
    const auto *text = image.section(".text");
    if (sizes == nullptr || text == nullptr) {
        return g;
    }
    // Functions by start address (Thumb bit cleared).
    std::map<uint32_t, const elf::Symbol *> functions;
    // ARM mapping symbols: $d marks the start of data and $t the start of Thumb code, each holding
    // until the next mark. A suffix as in "$d.3" does not change the meaning.
    std::set<uint32_t> data_marks;
    std::set<uint32_t> code_marks;
    for (const auto &s : image.symbols()) {
        if (s.type == STT_FUNC && s.size != 0) {
            // Aliases share one address and so one entry; the last symbol in the table names it.
            // Calls are resolved by address too, so they arrive at that same name.
            functions[s.value & ~1U] = &s;
        } else if (s.name == "$d" || s.name.rfind("$d.", 0) == 0) {
            data_marks.insert(s.value);
        } else if (s.name == "$t" || s.name.rfind("$t.", 0) == 0) {
            code_marks.insert(s.value);
        }
    }
    // .stack_sizes: a 32-bit function address, then the frame size as ULEB128.
    const auto &b = sizes->bytes;
    for (size_t i = 0; i + 4 < b.size();) {
        uint32_t addr = 0;
        // Copied with memcpy because the variable-length sizes leave later addresses at any
        // alignment.
        std::memcpy(&addr, b.data() + i, 4);
        i += 4;
        uint64_t size = 0;
        // Each byte carries seven bits, lowest group first, and its top bit says that another
        // follows: 0x90 0x01 gives 0x10 | 1 << 7 = 144.
        for (unsigned shift = 0; i < b.size(); shift += 7) {
            const uint8_t byte = b[i++];
            const uint64_t bits = byte & 0x7FU;
            // At shift 63 only one bit still fits. The test for shift > 0 avoids shifting a 64-bit
            // value by 64, which is undefined. After an overflow the remaining bytes are still
            // consumed, so that i lands on the next entry.
            if (shift >= 64 || (shift > 0 && bits >> (64 - shift) != 0)) {
                size = UINT64_MAX; // more than 64 bits: kept as the largest frame
            } else if (size != UINT64_MAX) {
                size |= bits << shift;
            }
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (const auto it = functions.find(addr & ~1U); it != functions.end()) {
            Function &f = g[it->second->name];
            f.frame = size;
            f.sized = true;
        }
    }
    // Calls: walk each function's instructions, skipping literal pools.
    auto half = [&](uint32_t addr) -> std::optional<uint16_t> {
        if (addr < text->addr || uint64_t{addr} + 2 > uint64_t{text->addr} + text->bytes.size()) {
            return std::nullopt;
        }
        const size_t off = addr - text->addr;
        return static_cast<uint16_t>(text->bytes[off] | text->bytes[off + 1] << 8);
    };
    // upper_bound gives the first mark beyond addr, so the one before it is the last at or below
    // addr. With $t at 0x100 and $d at 0x120, address 0x122 is data and 0x11E is code. Without a
    // data mark below, addr counts as code.
    auto in_data = [&](uint32_t addr) {
        const auto d = data_marks.upper_bound(addr);
        if (d == data_marks.begin()) {
            return false;
        }
        const uint32_t last_data = *std::prev(d);
        const auto t = code_marks.upper_bound(addr);
        const uint32_t last_code = t == code_marks.begin() ? 0 : *std::prev(t);
        return last_data > last_code; // the nearer mark below addr wins
    };
    for (const auto &[start, sym] : functions) {
        Function &f = g[sym->name];
        // Repeated calls to one callee are stored once; they cannot make the deepest chain any
        // deeper.
        auto add = [&f](const std::string &callee) {
            if (std::find(f.callees.begin(), f.callees.end(), callee) == f.callees.end()) {
                f.callees.push_back(callee);
            }
        };
        // Never past the function's end nor past .text, whatever the
        // symbol's size says.
        const uint64_t end = std::min<uint64_t>(uint64_t{start} + sym->size,
                                                uint64_t{text->addr} + text->bytes.size());
        for (uint32_t pc = start; pc < end;) {
            if (in_data(pc)) {
                pc += 2;
                continue;
            }
            const auto hw1 = half(pc);
            if (!hw1) {
                break;
            }
            // A first halfword whose top five bits are 11101, 11110 or 11111 begins a 32-bit
            // instruction. Getting the width wrong would put pc in the middle of an instruction
            // and misread those after it.
            const bool wide = (*hw1 & 0xF800) >= 0xE800;
            if (!wide) {
                // The mask leaves out the four register bits: 0x4798, BLX r3, becomes 0x4780.
                if ((*hw1 & 0xFF87) == 0x4780) { // BLX Rm
                    add(indirect_call);
                }
                pc += 2;
                continue;
            }
            const auto hw2 = half(pc + 2);
            // BL, and B.W: a tail call when it lands where a function starts
            // (the callee's frame replaces this one's, which the walk
            // counts as if it were a call: an upper bound all the same).
            const bool bl = hw2 && (*hw2 & 0xD000) == 0xD000;
            const bool b_w = hw2 && (*hw2 & 0xD000) == 0x9000;
            if ((*hw1 & 0xF800) == 0xF000 && (bl || b_w)) {
                const uint32_t s = (*hw1 >> 10) & 1U;
                // The two offset bits below the sign are stored as NOT(bit XOR sign), so they have
                // to be turned back before the offset is put together.
                const uint32_t i1 = ~((*hw2 >> 13) ^ s) & 1U;
                const uint32_t i2 = ~((*hw2 >> 11) ^ s) & 1U;
                const uint32_t raw =
                    s << 24 | i1 << 23 | i2 << 22 | (*hw1 & 0x3FFU) << 12 | (*hw2 & 0x7FFU) << 1;
                // Moves the sign from bit 24 to bit 31 and back down to extend it. The pair 0xF7FF
                // 0xFFFE gives raw 0x1FFFFFC, which becomes -4.
                const auto offset = static_cast<int32_t>(raw << 7) >> 7;
                // Offsets count from the instruction's address plus 4. For 0xF000 0xF806 at 0x1000
                // the offset is 12 and the target 0x1010.
                const uint32_t target = pc + 4 + static_cast<uint32_t>(offset);
                const auto callee = functions.find(target);
                // A BL is kept even when its target is unknown, since it does call something. A
                // B.W that lands elsewhere than on a function start is taken as a jump, and one
                // back to this function's own start is not recorded as recursion.
                if (bl) {
                    add(callee != functions.end()
                            ? callee->second->name
                            : fmt::format("{}{:08X}", unknown_target, target));
                } else if (callee != functions.end() && target != start) {
                    add(callee->second->name);
                }
            }
            pc += 4;
        }
    }
    return g;
}

CallGraph callgraph_for(const elf::File &image, const std::string &image_path,
                        const std::vector<std::string> &dirs) {
    if (!dirs.empty()) {
        return load_callgraphs(dirs);
    }
    if (image.section(".stack_sizes") != nullptr) {
        return callgraph_from_elf(image);
    }
    const auto folder = std::filesystem::path(image_path).parent_path();
    // An image path without a folder has an empty parent, hence ".". If the image has no FILE
    // symbols the list is empty, which load_callgraphs takes as no filter.
    return load_callgraphs({folder.empty() ? "." : folder.string()}, source_files(image));
}

std::optional<std::string> function_named(const CallGraph &graph, const std::string &name,
                                          std::string &why) {
    // An exact key wins over readable names, but only with a frame size; an unsized one, known
    // just as the source of an edge for example, falls through to the search.
    if (const auto it = graph.find(name); it != graph.end() && it->second.sized) {
        return name;
    }
    std::vector<std::string> matches;
    for (const auto &[key, fn] : graph) {
        if (fn.sized && elf::readable_name(key) == name) {
            matches.push_back(key);
        }
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    why = matches.empty() ? "no such function in the call graph"
                          : "more than one function of that name in the call graph";
    return std::nullopt;
}

Bound worst_case(const CallGraph &graph, const std::string &root) {
    Bound result;
    // Texts already reported, so that a problem met along many paths is listed once, in the order
    // first found.
    std::set<std::string> reported;
    auto problem = [&](const std::string &p) {
        if (reported.insert(p).second) {
            result.problems.push_back(p);
        }
    };
    // Per function: the deepest chain below and including it, and the
    // callee that chain goes through.
    struct Depth {
        uint64_t bytes = 0;
        const std::string *next = nullptr;
    };
    // Finished functions, so that one reached along several paths is walked once. The keys are
    // views of strings owned by graph or by root, and next points to such strings too; neither may
    // change during the walk.
    std::map<std::string_view, Depth> done;
    std::set<std::string_view> active;
    // One level of the walk, in place of a recursive call: the index of the next callee to try and
    // the deepest one so far. any tells "no callee yet" from a callee of depth zero, which still
    // belongs in the path.
    struct Visit {
        const std::string *name;
        const Function *f;
        size_t callee = 0;
        Depth deepest;
        bool any = false;
    };
    std::vector<Visit> stack;
    // A function that is not in the graph, has no frame size, or is on the
    // chain already ends the chain where it stands.
    auto enter = [&](const std::string &name) -> std::optional<Depth> {
        if (const auto it = done.find(name); it != done.end()) {
            return it->second;
        }
        const auto it = graph.find(name);
        if (it == graph.end() || !it->second.sized) {
            if (name == indirect_call) {
                problem("an indirect call: its target is not known");
            } else if (name == unreadable_edge) {
                problem("a call graph edge whose target cannot be read (a damaged .ci file)");
            } else if (name.rfind(unknown_target, 0) == 0) {
                problem("a call to 0x" + name.substr(std::strlen(unknown_target)) +
                        ", where no function starts");
            } else {
                problem("no frame size for " + name + " (not compiled here)");
            }
            done[name] = {};
            return Depth{};
        }
        // The repeated function adds zero here and is not stored in done, because its own visit is
        // still open and will store the real depth.
        if (active.count(name) != 0) {
            problem("recursion through " + name);
            return Depth{};
        }
        // The known part of the frame is still counted; the problem entry marks the total as no
        // firm bound.
        if (it->second.dynamic) {
            problem("a frame of run-time size in " + name);
        }
        active.insert(it->first);
        stack.push_back(Visit{&it->first, &it->second, 0, {}, false});
        return std::nullopt;
    };
    auto offer = [&](Visit &v, const std::string &callee, const Depth &d) {
        // On a tie the callee met first stays, so the path does not change between runs on the
        // same graph.
        if (!v.any || d.bytes > v.deepest.bytes) {
            v.deepest = {d.bytes, &callee};
            v.any = true;
        }
    };
    if (const auto d = enter(root)) {
        result.bytes = d->bytes;
        result.path = {root};
        return result;
    }
    while (!stack.empty()) {
        Visit &v = stack.back();
        if (v.callee < v.f->callees.size()) {
            // The index moves on before enter, which may push to the vector and so invalidate v.
            // After a push v is not touched again; the loop fetches it anew.
            const std::string &callee = v.f->callees[v.callee++];
            if (const auto d = enter(callee)) {
                offer(v, callee, *d); // nothing was pushed: v still stands
            }
            continue;
        }
        // All callees are done: the depth is this frame plus the deepest callee. A frame of 16
        // that calls depths 40 and 24 gives 56 and continues through the first.
        Depth d{v.f->frame, v.deepest.next};
        if (__builtin_add_overflow(v.f->frame, v.deepest.bytes, &d.bytes)) {
            problem("the stack depth through " + *v.name + " exceeds 64 bits");
            d.bytes = UINT64_MAX;
        }
        done[*v.name] = d;
        active.erase(*v.name);
        // Saved before pop_back destroys the visit that v refers to; the string itself belongs to
        // the graph.
        const std::string *name = v.name;
        stack.pop_back();
        if (!stack.empty()) {
            offer(stack.back(), *name, d);
        }
    }
    result.bytes = done[root].bytes;
    // The chain, root first; a recursion shows its repeated function once more.
    std::set<std::string_view> seen;
    for (const std::string *n = &root; n != nullptr; n = done[*n].next) {
        result.path.push_back(*n);
        if (!seen.insert(*n).second) {
            break;
        }
    }
    return result;
}

} // namespace tarvex::memreport
