/*
 * Turns the block counts of a finished run into counts per source line, function and conditional
 * branch, and adds up, writes and reads such results as LCOV text. coverage() drives the first
 * half: Reader collects line rows and functions from the DWARF data, Executions turns the HitMap's
 * blocks into a count for each address, and the two are joined by address. Branches come from
 * decoding the image itself, and their outcomes from the blocks that end where a branch ends.
 * Reading and merging tracefiles both go through merge_file(), so repeated records and repeated
 * runs add up by the same rules. Addresses are compared with bit 0 cleared, since Thumb function
 * symbols have it set.
 */
#include "observe/coverage.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tarvex::emu {

namespace {

// Executions per code address: the blocks that hold it, summed. Blocks
// overlap (a loop entered in its middle), hence a sum of ranges.
class Executions {
public:
    // A block adds its count where it starts and takes it away where it ends, so a running sum
    // over the sorted addresses gives the executions at each step. Blocks 0x100 (8 bytes, 3 times)
    // and 0x104 (4 bytes, twice) leave +3 at 0x100, +2 at 0x104 and -5 at 0x108: the steps are 3,
    // 5 and 0.
    explicit Executions(const HitMap &hits) {
        std::map<uint32_t, int64_t> delta;
        for (const BlockHits &b : hits.blocks()) {
            if (b.count != 0) {
                delta[b.addr] += static_cast<int64_t>(b.count);
                delta[b.addr + b.size] -= static_cast<int64_t>(b.count);
            }
        }
        int64_t running = 0;
        for (const auto &[addr, d] : delta) {
            running += d;
            m_steps.emplace_back(addr, static_cast<uint64_t>(running));
        }
    }
    // The step in force is the last one at or before `addr`, the one just before what
    // upper_bound() finds. Below the first step nothing ran.
    uint64_t at(uint32_t addr) const {
        const auto it = std::upper_bound(
            m_steps.begin(), m_steps.end(), addr,
            [](uint32_t a, const std::pair<uint32_t, uint64_t> &s) { return a < s.first; });
        return it == m_steps.begin() ? 0 : std::prev(it)->second;
    }
    // The most executions of any address in [begin, end).
    uint64_t most(uint32_t begin, uint32_t end) const {
        // `begin` may lie in the middle of a step, so the count in force there comes first; the
        // loop then adds the steps that start inside the range.
        uint64_t n = at(begin);
        for (auto it = std::upper_bound(
                 m_steps.begin(), m_steps.end(), begin,
                 [](uint32_t a, const std::pair<uint32_t, uint64_t> &s) { return a < s.first; });
             it != m_steps.end() && it->first < end; ++it) {
            n = std::max(n, it->second);
        }
        return n;
    }

private:
    std::vector<std::pair<uint32_t, uint64_t>> m_steps; // from this address on
};

// The halfword at a load address of the image, if the image holds it.
std::optional<uint16_t> halfword(const Image &image, uint32_t addr) {
    for (const Chunk &c : image.chunks) {
        // The first test keeps the unsigned subtraction from wrapping. Both bytes must lie in the
        // same chunk.
        if (addr >= c.addr && addr - c.addr + 2 <= c.bytes.size()) {
            const size_t off = addr - c.addr;
            return static_cast<uint16_t>(c.bytes[off] | c.bytes[off + 1] << 8);
        }
    }
    return std::nullopt;
}

// Owns the descriptor and the libdw handle that reads through it, so the handle is ended before
// the descriptor is closed.
class DwarfFile {
public:
    explicit DwarfFile(const std::string &path) {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            throw CoverageError(fmt::format("{}: cannot open file", path));
        }
        m_dw = dwarf_begin(m_fd, DWARF_C_READ);
        // A constructor that throws gets no destructor call, so the descriptor has to be closed by
        // hand here.
        if (m_dw == nullptr) {
            ::close(m_fd);
            throw CoverageError(fmt::format(
                "{}: no DWARF debug information ({}): coverage needs the ELF the build made", path,
                dwarf_errmsg(-1)));
        }
    }
    ~DwarfFile() {
        dwarf_end(m_dw);
        ::close(m_fd);
    }
    // A copy would end the same handle and close the same descriptor twice.
    DwarfFile(const DwarfFile &) = delete;
    DwarfFile &operator=(const DwarfFile &) = delete;
    Dwarf *get() const { return m_dw; }

private:
    int m_fd = -1;
    Dwarf *m_dw = nullptr;
};

std::string attr_string(Dwarf_Die *die, unsigned name) {
    Dwarf_Attribute a;
    // The integrating lookup also follows references to an abstract instance or a declaration,
    // where the name of an inlined function's out-of-line copy or of a member function is found.
    if (dwarf_attr_integrate(die, name, &a) == nullptr) {
        return {};
    }
    const char *s = dwarf_formstring(&a);
    return s != nullptr ? s : "";
}

// A statement row of a line table, or (end) the address where its
// sequence ends or code of no line (line 0) begins.
struct Row {
    uint32_t addr = 0;
    size_t file = 0;
    unsigned line = 0;
    bool end = false;
};

// Gathers all units of one ELF. Rows and functions name their file by its index in `files`, so
// that vector may only grow. row_at() relies on the sort at the end of read() and must not be used
// before it.
struct Reader {
    const CoverageOptions &options;
    std::vector<std::string> files;
    std::map<std::string, size_t> file_index;
    std::vector<Row> rows;
    struct Function {
        size_t file = 0;
        unsigned line = 0;
        std::string name;
        uint32_t entry = 0;
    };
    std::vector<Function> functions;
    std::string comp_dir;

    // The path as the compiler recorded it, made absolute with the
    // compilation directory when it was recorded relative to it.
    size_t file(const char *recorded) {
        std::string path = recorded != nullptr ? recorded : "";
        if (!path.empty() && path[0] != '/' && !comp_dir.empty()) {
            path = comp_dir + "/" + path;
        }
        // The prefix is compared after the path was made absolute. With compilation directory
        // /work/fw and prefix /work/, the recorded src/a.c becomes fw/src/a.c.
        if (!options.strip_prefix.empty() && path.rfind(options.strip_prefix, 0) == 0) {
            path.erase(0, options.strip_prefix.size());
        }
        // Units that share a header get the same index for it, so their counts meet in one file
        // record.
        const auto [it, added] = file_index.try_emplace(path, files.size());
        if (added) {
            files.push_back(path);
        }
        return it->second;
    }

    void read_lines(Dwarf_Die *cu) {
        Dwarf_Lines *lines = nullptr;
        size_t n = 0;
        if (dwarf_getsrclines(cu, &lines, &n) != 0) {
            return; // a unit without code
        }
        for (size_t i = 0; i < n; ++i) {
            Dwarf_Line *l = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int line = 0;
            bool stmt = false;
            bool end = false;
            // A row with a field that cannot be read is skipped, not treated as the end of a
            // range.
            if (l == nullptr || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &line) != 0 ||
                dwarf_linebeginstatement(l, &stmt) != 0 || dwarf_lineendsequence(l, &end) != 0) {
                continue;
            }
            // A row of line 0 (clang's join code after a branch) belongs to
            // no line: it ends the range of the statement before it, as
            // the end of a sequence does.
            if (end || line == 0) {
                rows.push_back({static_cast<uint32_t>(addr), 0, 0, true});
            } else if (stmt && line > 0) {
                rows.push_back({static_cast<uint32_t>(addr),
                                file(dwarf_linesrc(l, nullptr, nullptr)),
                                static_cast<unsigned>(line), false});
            }
        }
    }

    // Static because libdw calls it through a plain function pointer; the Reader arrives as `arg`.
    // Each path returns DWARF_CB_OK, as another value would stop the walk over the unit's
    // functions.
    static int on_function(Dwarf_Die *die, void *arg) {
        auto *self = static_cast<Reader *>(arg);
        Dwarf_Addr entry = 0;
        int line = 0;
        const char *decl = dwarf_decl_file(die);
        // Declarations, abstract instances and functions inlined everywhere
        // have no code of their own.
        if (dwarf_lowpc(die, &entry) != 0 || decl == nullptr) {
            return DWARF_CB_OK;
        }
        // The result is not checked: `line` keeps its 0 when no line is recorded.
        dwarf_decl_line(die, &line);
        // The linkage name is preferred because it tells overloads apart, which share their plain
        // name; the MIPS attribute is an older spelling of the same thing. A function with no name
        // at all is left out.
        std::string name = attr_string(die, DW_AT_linkage_name);
        if (name.empty()) {
            name = attr_string(die, DW_AT_MIPS_linkage_name);
        }
        if (name.empty()) {
            name = attr_string(die, DW_AT_name);
        }
        if (!name.empty()) {
            self->functions.push_back({self->file(decl), static_cast<unsigned>(std::max(line, 0)),
                                       name, static_cast<uint32_t>(entry) & ~1U});
        }
        return DWARF_CB_OK;
    }

    void read(Dwarf *dw) {
        Dwarf_CU *cu = nullptr;
        Dwarf_Die die;
        uint8_t unit_type = 0;
        // `cu` is both the position to go on from and the place for the next unit. Units of other
        // kinds, such as type units, are passed over.
        while (dwarf_get_units(dw, cu, &cu, nullptr, &unit_type, &die, nullptr) == 0) {
            if (dwarf_tag(&die) != DW_TAG_compile_unit) {
                continue;
            }
            // Must be set before the two reads below: both call file(), which resolves relative
            // paths against the directory of the current unit.
            comp_dir = attr_string(&die, DW_AT_comp_dir);
            read_lines(&die);
            dwarf_getfuncs(&die, on_function, this, 0);
        }
        // End markers first, so that a sequence starting where another
        // ends owns that address.
        std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
            // Rows with the same address and the same kind keep the order of the line table, which
            // is why the sort is stable. row_at() picks the last of them.
            return a.addr != b.addr ? a.addr < b.addr : a.end && !b.end;
        });
    }

    // Null when the address lies before the first row or when the nearest row at or before it is
    // an end marker, so gaps between sequences belong to no line. The pointer is into `rows` and
    // lasts until that vector changes.
    const Row *row_at(uint32_t addr) const {
        const auto it = std::upper_bound(rows.begin(), rows.end(), addr,
                                         [](uint32_t a, const Row &r) { return a < r.addr; });
        if (it == rows.begin() || std::prev(it)->end) {
            return nullptr;
        }
        return &*std::prev(it);
    }
};

// The whole field has to be a number in the range of T: an empty field, "12x" and, for unsigned
// types, "-1" all fail.
template <typename T> bool parse_number(std::string_view text, T &out) {
    const auto *end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end;
}

// The last field takes the rest, separators included: "12,f<a,b>" split into at most two gives
// "12" and "f<a,b>", which keeps commas in function names. Empty text gives one empty field. The
// views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep, size_t max_fields) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < max_fields) {
        const auto pos = text.find(sep);
        if (pos == std::string_view::npos) {
            break;
        }
        out.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 1);
    }
    out.push_back(text);
    return out;
}

// Counts of many runs summed: a sum past 2^64 - 1 stays there instead of
// wrapping to a small count (or to 0, a line that looks never run).
uint64_t sum(uint64_t a, uint64_t b) {
    // The room left above `b` is compared first, because a + b itself would already have wrapped.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void merge_file(FileCoverage &into, const FileCoverage &from) {
    for (const auto &[line, n] : from.lines) {
        into.lines[line] = sum(into.lines[line], n);
    }
    for (const auto &[name, f] : from.functions) {
        // A new function comes in with its count; one already there keeps its own line and only
        // adds the count.
        const auto [it, added] = into.functions.try_emplace(name, f);
        if (!added) {
            it->second.count = sum(it->second.count, f.count);
        }
    }
    for (const auto &[key, n] : from.branches) {
        // "Never ran" gives way to any number but never replaces one: "-" with 4 gives 4, 0 with
        // "-" stays 0, and "-" with "-" stays "-".
        const auto [it, added] = into.branches.try_emplace(key, n);
        if (!added && n) {
            it->second = sum(it->second.value_or(0), *n);
        }
    }
}

} // namespace

std::optional<CondBranch> cond_branch(const thumb::Insn &in) {
    if (!in.is(thumb::cond_branch)) {
        return std::nullopt;
    }
    return CondBranch{in.addr, in.size, in.target};
}

// The result is in ascending address order, as the function map is sorted and no address is
// visited twice. coverage() numbers the branches of a line in this order, so the same image gives
// the same numbers and its tracefiles can be merged.
std::vector<CondBranch> cond_branches(const Image &image) {
    std::vector<CondBranch> out;
    if (!image.elf) {
        return out;
    }
    // Mapping symbols: $t starts Thumb code, $d data (literal pools).
    std::vector<std::pair<uint32_t, bool>> marks; // (address, data)
    std::map<uint32_t, uint32_t> functions;       // start -> end
    for (const auto &s : image.elf->symbols()) {
        if (s.name == "$d" || s.name.rfind("$d.", 0) == 0) {
            marks.emplace_back(s.value, true);
        } else if (s.name == "$t" || s.name.rfind("$t.", 0) == 0) {
            marks.emplace_back(s.value & ~1U, false);
        } else if (s.type == STT_FUNC && s.size != 0) {
            const uint32_t start = s.value & ~1U;
            // Symbols with the same start are joined and the longest extent is kept; a new entry
            // starts from 0, which any real end exceeds.
            functions[start] = std::max(functions[start], start + s.size);
        }
    }
    std::sort(marks.begin(), marks.end());
    // The last mark at or before the address decides, and before the first mark it counts as code.
    // With code at 0x100, data at 0x120 and code at 0x130, 0x124 is data and 0x130 is code. If
    // both kinds stand at one address, data sorts later and wins.
    const auto is_data = [&marks](uint32_t addr) {
        const auto it = std::upper_bound(marks.begin(), marks.end(), std::make_pair(addr, true));
        return it != marks.begin() && std::prev(it)->second;
    };
    // Code runs between data, each decoded in one go so that the
    // conditions of IT blocks carry over.
    thumb::Decoder decoder;
    std::vector<uint8_t> run;
    uint32_t run_start = 0;
    // Decodes the collected bytes as one stretch and empties the buffer, so the next halfword of
    // code sets a new start address.
    const auto flush = [&] {
        for (const thumb::Insn &in : decoder.block(run, run_start)) {
            if (const auto b = cond_branch(in)) {
                out.push_back(*b);
            }
        }
        run.clear();
    };
    uint32_t done = 0; // functions may overlap (aliases): decode each address once
    for (const auto &[start, end] : functions) {
        // Starting at `done` skips what earlier functions covered: after 0x100 to 0x140, a
        // function from 0x120 to 0x160 is scanned from 0x140.
        for (uint32_t pc = std::max(start, done); pc + 2 <= end; pc += 2) {
            const auto hw = halfword(image, pc);
            // Data only interrupts the stretch, since code may follow a literal pool inside the
            // same function. An address the image does not hold ends the scan of this function.
            if (!hw || is_data(pc)) {
                flush();
                if (!hw) {
                    break;
                }
                continue;
            }
            if (run.empty()) {
                run_start = pc;
            }
            run.push_back(static_cast<uint8_t>(*hw));
            run.push_back(static_cast<uint8_t>(*hw >> 8));
        }
        flush();
        done = std::max(done, end);
    }
    return out;
}

// Blocks with the same start but different sizes get separate records. Records are never removed,
// so a slot number stays valid while the vector grows. For a known block the `target` passed in is
// ignored and the first one stays.
uint32_t HitMap::slot(uint32_t addr, uint32_t size, uint32_t target) {
    const uint64_t key = static_cast<uint64_t>(addr) << 32 | size;
    const auto [it, added] = m_index.try_emplace(key, static_cast<uint32_t>(m_blocks.size()));
    if (added) {
        m_blocks.push_back(BlockHits{addr, size, target, 0, 0, 0});
    }
    return it->second;
}

Tracefile coverage(const Image &image, const HitMap &hits, const CoverageOptions &options) {
    if (!image.elf) {
        throw CoverageError(fmt::format("{}: coverage needs the ELF the build made "
                                        "(firmware.elf): a raw image has no line table",
                                        image.source));
    }
    // The debug information is read from the file at this path, while symbols and code bytes come
    // from `image`, so both have to be the same build.
    const DwarfFile dw(image.source);
    Reader r{options, {}, {}, {}, {}, {}};
    r.read(dw.get());
    if (r.rows.empty()) {
        throw CoverageError(fmt::format(
            "{}: no line table: coverage needs the ELF the build made, with -g", image.source));
    }
    const Executions runs(hits);

    Tracefile t;
    t.test = lcov_test_name(options.test);
    // A statement row owns the code up to the next statement row: the
    // rows in between (not statements) belong to the same source line.
    for (size_t i = 0; i < r.rows.size(); ++i) {
        const Row &row = r.rows[i];
        if (!row.end) {
            // The next row of either kind ends the range. The last row has no successor and gets
            // one halfword, as does a row whose successor has the same address.
            const uint32_t end = i + 1 < r.rows.size() ? r.rows[i + 1].addr : row.addr + 2;
            uint64_t &n = t.files[r.files[row.file]].lines[row.line];
            // A line often owns several ranges, and their maximum is taken, not their sum: a `for`
            // whose start runs once and whose test runs 11 times counts 11. Lines that never ran
            // are entered too, with 0.
            n = std::max(n, runs.most(row.addr, std::max(end, row.addr + 2)));
        }
    }
    // Functions by their symbol, as the linker map and the tools name them
    // (DWARF of GCC gives functions with internal linkage no linkage name).
    std::map<uint32_t, std::string> symbols;
    for (const auto &s : image.elf->symbols()) {
        if (s.type == STT_FUNC) {
            // Where several symbols share an address, the first in the symbol table names the
            // function.
            symbols.try_emplace(s.value & ~1U, s.name);
        }
    }
    for (const auto &f : r.functions) {
        auto &fc = t.files[r.files[f.file]];
        const auto sym = symbols.find(f.entry);
        // The count is that of the entry address. A name already recorded for this file keeps its
        // first entry.
        fc.functions.try_emplace(sym != symbols.end() ? sym->second : f.name,
                                 FileCoverage::Function{f.line, runs.at(f.entry)});
    }

    // Outcomes by the end address of the blocks that end in the branch.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> outcomes;
    for (const BlockHits &b : hits.blocks()) {
        if (b.target != 0) {
            // Blocks entered at different places can end in the same branch: one at 0x100 of 8
            // bytes and one at 0x104 of 4 both end at 0x108, and their outcomes are added.
            auto &o = outcomes[b.addr + b.size];
            o.first += b.taken;
            o.second += b.not_taken;
        }
    }
    std::map<std::pair<size_t, unsigned>, unsigned> per_line; // branches seen on a line
    for (const CondBranch &br : cond_branches(image)) {
        const Row *row = r.row_at(br.addr);
        if (row == nullptr) {
            continue; // code without line information
        }
        // Each branch instruction on a line gets its own block number, from 0 up, with its two
        // outcomes as branches 0 and 1 of that block.
        const unsigned block = per_line[{row->file, row->line}]++;
        auto &fc = t.files[r.files[row->file]];
        std::optional<uint64_t> taken;
        std::optional<uint64_t> not_taken;
        // The outcomes stay empty for a branch that never ran. One that ran without a recorded
        // successor gets 0 for both, which is a different statement in the tracefile.
        if (runs.at(br.addr) != 0) {
            const auto it = outcomes.find(br.addr + br.size);
            taken = it != outcomes.end() ? it->second.first : 0;
            not_taken = it != outcomes.end() ? it->second.second : 0;
        }
        fc.branches[{row->line, block, 0}] = taken;
        fc.branches[{row->line, block, 1}] = not_taken;
    }
    return t;
}

void Tracefile::merge(const Tracefile &other) {
    // An empty tracefile takes the name of the first one merged into it, so a caller can start
    // from a default object. Later a differing name clears it: "boot" and "uart" together have
    // none.
    if (files.empty() && test.empty()) {
        test = other.test;
    } else if (test != other.test) {
        test.clear(); // runs of several tests
    }
    for (const auto &[path, f] : other.files) {
        merge_file(files[path], f);
    }
}

std::string lcov_test_name(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        // Plain ASCII ranges keep the result independent of the locale: "uart-rx 2" becomes
        // "uart_rx_2". An empty name stays empty.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) {
            c = '_';
        }
    }
    return out;
}

void write_lcov(std::ostream &out, const Tracefile &t) {
    out << "TN:" << t.test << "\n";
    for (const auto &[path, f] : t.files) {
        out << "SF:" << path << "\n";
        // The map is ordered by name; the copy puts functions in line order, with the name
        // deciding between equal lines.
        std::vector<std::pair<unsigned, std::string>> by_line;
        for (const auto &[name, fn] : f.functions) {
            by_line.emplace_back(fn.line, name);
        }
        std::sort(by_line.begin(), by_line.end());
        size_t hit = 0;
        // The FN lines of a file go out before its FNDA lines, because read_lcov() rejects a count
        // for a function it has not met yet.
        for (const auto &[line, name] : by_line) {
            out << "FN:" << line << "," << name << "\n";
        }
        for (const auto &[line, name] : by_line) {
            const uint64_t n = f.functions.at(name).count;
            out << "FNDA:" << n << "," << name << "\n";
            hit += n != 0 ? 1U : 0U;
        }
        out << "FNF:" << by_line.size() << "\nFNH:" << hit << "\n";
        hit = 0;
        for (const auto &[key, n] : f.branches) {
            const auto &[line, block, branch] = key;
            out << "BRDA:" << line << "," << block << "," << branch << ","
                << (n ? std::to_string(*n) : "-") << "\n";
            // Neither "-" nor 0 counts as hit, but both are part of the BRF total.
            hit += n.value_or(0) != 0 ? 1U : 0U;
        }
        out << "BRF:" << f.branches.size() << "\nBRH:" << hit << "\n";
        hit = 0;
        for (const auto &[line, n] : f.lines) {
            out << "DA:" << line << "," << n << "\n";
            hit += n != 0 ? 1U : 0U;
        }
        out << "LF:" << f.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
}

// Goes line by line with at most one open record: SF opens it, end_of_record adds it to the
// result. Input that breaks this order throws, so no partial result is returned.
Tracefile read_lcov(std::istream &in, const std::string &source) {
    Tracefile t;
    bool have_test = false;
    std::optional<std::pair<std::string, FileCoverage>> current;
    std::string text;
    for (size_t number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // Refers to the current text and line number, so the message shows the line as it is when
        // the error is raised, without its carriage return.
        const auto bad = [&](const char *why) {
            return CoverageError(fmt::format("{}:{}: {}: '{}'", source, number, why, text));
        };
        if (text.empty()) {
            continue;
        }
        if (text == "end_of_record") {
            if (!current) {
                throw bad("end of a record that never began");
            }
            // Merged, not assigned: a source file may have several records in one tracefile, and
            // their counts add up.
            merge_file(t.files[current->first], current->second);
            current.reset();
            continue;
        }
        const auto colon = text.find(':');
        if (colon == std::string::npos) {
            throw bad("not a tracefile record");
        }
        // Both views point into `text`, which the next getline() overwrites; whatever is kept is
        // copied into a string or parsed.
        const std::string_view key = std::string_view(text).substr(0, colon);
        const std::string_view value = std::string_view(text).substr(colon + 1);
        if (key == "TN") {
            // The first TN names the result even if its value is empty; later ones are ignored.
            if (!have_test) {
                t.test = std::string(value);
                have_test = true;
            }
            continue;
        }
        if (key == "SF") {
            if (current) {
                throw bad("a new source file inside a record");
            }
            current.emplace(std::string(value), FileCoverage{});
            continue;
        }
        const bool known = key == "DA" || key == "FN" || key == "FNDA" || key == "BRDA";
        // Unknown keys are skipped before the check for an open record, so they are accepted
        // anywhere as long as they contain a colon.
        if (!known) {
            continue; // summaries (LF, FNH, ...) are recomputed; others carry nothing merged
        }
        if (!current) {
            throw bad("record outside a source file");
        }
        FileCoverage &f = current->second;
        if (key == "DA") {
            const auto v = split(value, ',', 3); // a third field is a checksum
            unsigned line = 0;
            uint64_t n = 0;
            if (v.size() < 2 || !parse_number(v[0], line) || !parse_number(v[1], n)) {
                throw bad("expected DA:LINE,COUNT");
            }
            f.lines[line] = sum(f.lines[line], n);
        } else if (key == "FN") {
            const auto v = split(value, ',', 2);
            unsigned line = 0;
            if (v.size() != 2 || !parse_number(v[0], line) || v[1].empty()) {
                throw bad("expected FN:LINE,NAME");
            }
            // Starts at 0 until an FNDA adds to it, so a function without one reads as never
            // called. A repeated FN changes nothing.
            f.functions.try_emplace(std::string(v[1]), FileCoverage::Function{line, 0});
        } else if (key == "FNDA") {
            const auto v = split(value, ',', 2);
            uint64_t n = 0;
            if (v.size() != 2 || !parse_number(v[0], n) || v[1].empty()) {
                throw bad("expected FNDA:COUNT,NAME");
            }
            const auto it = f.functions.find(std::string(v[1]));
            if (it == f.functions.end()) {
                throw bad("FNDA of a function without FN");
            }
            it->second.count = sum(it->second.count, n);
        } else {
            const auto v = split(value, ',', 4);
            unsigned line = 0;
            unsigned block = 0;
            unsigned branch = 0;
            uint64_t n = 0;
            const bool never = v.size() == 4 && v[3] == "-";
            if (v.size() != 4 || !parse_number(v[0], line) || !parse_number(v[1], block) ||
                !parse_number(v[2], branch) || (!never && !parse_number(v[3], n))) {
                throw bad("expected BRDA:LINE,BLOCK,BRANCH,TAKEN");
            }
            // The entry is made even for "-", so a branch that never ran stays in the totals.
            // Numbers for the same key add up.
            auto &slot = f.branches[{line, block, branch}];
            if (!never) {
                slot = sum(slot.value_or(0), n);
            }
        }
    }
    // Input that stops in the middle of a record is refused, as its last file would otherwise be
    // dropped silently.
    if (current) {
        throw CoverageError(fmt::format("{}: the last record has no end_of_record", source));
    }
    return t;
}

} // namespace tarvex::emu
