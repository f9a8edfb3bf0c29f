#include "stack.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <elf.h>

#include "elf_file.h"

namespace tarvex::memreport {

void parse_callgraph(const std::string &text, CallGraph &graph) {
    static const std::regex node(R"re(node: \{ title: "([^"]+)" label: "([^"]*)")re");
    static const std::regex edge(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)")re");
    static const std::regex size(R"re((\d+) bytes \(([a-z,]+)\))re");
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, node)) {
            Function &f = graph[m[1]];
            std::smatch s;
            const std::string label = m[2];
            if (std::regex_search(label, s, size)) {
                // The same function can come from two objects (a variant
                // build): keep the larger frame.
                f.frame = std::max(f.frame, static_cast<uint32_t>(std::stoul(s[1])));
                f.sized = true;
                f.dynamic = f.dynamic || s[2].str().find("dynamic") != std::string::npos;
            }
        } else if (std::regex_search(line, m, edge)) {
            auto &callees = graph[m[1]].callees;
            if (std::find(callees.begin(), callees.end(), m[2].str()) == callees.end()) {
                callees.push_back(m[2]);
            }
        }
    }
}

CallGraph load_callgraphs(const std::vector<std::string> &dirs) {
    CallGraph g;
    for (const auto &dir : dirs) {
        if (!std::filesystem::is_directory(dir)) {
            continue;
        }
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file() && e.path().extension() == ".ci") {
                std::ifstream in(e.path());
                std::stringstream ss;
                ss << in.rdbuf();
                parse_callgraph(ss.str(), g);
            }
        }
    }
    return g;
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
    std::set<uint32_t> data_marks;
    std::set<uint32_t> code_marks;
    for (const auto &s : image.symbols()) {
        if (s.type == STT_FUNC && s.size != 0) {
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
        std::memcpy(&addr, b.data() + i, 4);
        i += 4;
        uint64_t size = 0;
        for (unsigned shift = 0; i < b.size() && shift < 64; shift += 7) {
            const uint8_t byte = b[i++];
            size |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (const auto it = functions.find(addr & ~1U); it != functions.end()) {
            Function &f = g[it->second->name];
            f.frame = static_cast<uint32_t>(size);
            f.sized = true;
        }
    }
    // Calls: walk each function's instructions, skipping literal pools.
    auto half = [&](uint32_t addr) -> std::optional<uint16_t> {
        if (addr < text->addr || addr + 2 > text->addr + text->bytes.size()) {
            return std::nullopt;
        }
        const size_t off = addr - text->addr;
        return static_cast<uint16_t>(text->bytes[off] | text->bytes[off + 1] << 8);
    };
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
        auto add = [&f](const std::string &callee) {
            if (std::find(f.callees.begin(), f.callees.end(), callee) == f.callees.end()) {
                f.callees.push_back(callee);
            }
        };
        for (uint32_t pc = start; pc < start + sym->size;) {
            if (in_data(pc)) {
                pc += 2;
                continue;
            }
            const auto hw1 = half(pc);
            if (!hw1) {
                break;
            }
            const bool wide = (*hw1 & 0xF800) >= 0xE800;
            if (!wide) {
                if ((*hw1 & 0xFF87) == 0x4780) { // BLX Rm
                    add("__indirect_call");
                }
                pc += 2;
                continue;
            }
            const auto hw2 = half(pc + 2);
            if (hw2 && (*hw1 & 0xF800) == 0xF000 && (*hw2 & 0xD000) == 0xD000) { // BL
                const uint32_t s = (*hw1 >> 10) & 1U;
                const uint32_t i1 = ~((*hw2 >> 13) ^ s) & 1U;
                const uint32_t i2 = ~((*hw2 >> 11) ^ s) & 1U;
                const uint32_t raw =
                    s << 24 | i1 << 23 | i2 << 22 | (*hw1 & 0x3FFU) << 12 | (*hw2 & 0x7FFU) << 1;
                const auto offset = static_cast<int32_t>(raw << 7) >> 7;
                const uint32_t target = pc + 4 + static_cast<uint32_t>(offset);
                const auto callee = functions.find(target);
                add(callee != functions.end() ? callee->second->name : "__indirect_call");
            }
            pc += 4;
        }
    }
    return g;
}

Bound worst_case(const CallGraph &graph, const std::string &root) {
    Bound result;
    std::map<std::string, std::pair<uint32_t, std::vector<std::string>>> memo;
    std::set<std::string> active;
    std::set<std::string> reported;
    auto problem = [&](const std::string &p) {
        if (reported.insert(p).second) {
            result.problems.push_back(p);
        }
    };
    std::function<std::pair<uint32_t, std::vector<std::string>>(const std::string &)> depth =
        [&](const std::string &name) -> std::pair<uint32_t, std::vector<std::string>> {
        if (const auto it = memo.find(name); it != memo.end()) {
            return it->second;
        }
        const auto it = graph.find(name);
        if (it == graph.end() || !it->second.sized) {
            problem(name == "__indirect_call"
                        ? "an indirect call: its target is not known"
                        : "no frame size for " + name + " (not compiled here)");
            return {0, {name}};
        }
        if (!active.insert(name).second) {
            problem("recursion through " + name);
            return {0, {name}};
        }
        const Function &f = it->second;
        if (f.dynamic) {
            problem("a frame of run-time size in " + name);
        }
        std::pair<uint32_t, std::vector<std::string>> deepest{0, {}};
        for (const auto &callee : f.callees) {
            auto d = depth(callee);
            if (d.first > deepest.first || deepest.second.empty()) {
                deepest = std::move(d);
            }
        }
        active.erase(name);
        std::vector<std::string> path{name};
        path.insert(path.end(), deepest.second.begin(), deepest.second.end());
        auto r = std::make_pair(f.frame + deepest.first, path);
        memo[name] = r;
        return r;
    };
    auto [bytes, path] = depth(root);
    result.bytes = bytes;
    result.path = path;
    return result;
}

} // namespace tarvex::memreport
