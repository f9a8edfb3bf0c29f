#include "stack.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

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
            problem(name == "__indirect_call" ? "an indirect call: its target is not known"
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
