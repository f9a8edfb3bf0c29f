/*
 * Builds the XML that tells GDB which registers the target has and how its memory is laid out.
 * target_xml() numbers registers by their position in the list it gets, so the order in
 * cortex_m7_registers() fixes the numbers GDB sees. memory_map_xml() stands apart and depends only
 * on the regions passed in.
 */
#include "gdb/description.h"

#include <fmt/format.h>

namespace tarvex::gdb {

namespace {

// GDB defines these feature names and recognises the registers by them, so the spelling has to
// match exactly.
constexpr const char *m_profile = "org.gnu.gdb.arm.m-profile";
constexpr const char *m_system = "org.gnu.gdb.arm.m-system";
constexpr const char *vfp = "org.gnu.gdb.arm.vfp";

} // namespace

const std::vector<Register> &cortex_m7_registers() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Register> regs = [] {
        static const char *const core[] = {"r0", "r1", "r2", "r3",  "r4",  "r5", "r6",
                                           "r7", "r8", "r9", "r10", "r11", "r12"};
        static const char *const doubles[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                              "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
        // The order gives r0 to r12 the numbers 0 to 12, sp, lr, pc and xpsr 13 to 16, msp and psp
        // 17 and 18, primask to control 19 to 22, d0 to d15 23 to 38 and fpscr 39. An insertion
        // renumbers everything after it.
        std::vector<Register> v;
        for (const char *n : core) {
            v.push_back({n, 32, "uint32", m_profile});
        }
        v.push_back({"sp", 32, "data_ptr", m_profile});
        v.push_back({"lr", 32, "int", m_profile});
        v.push_back({"pc", 32, "code_ptr", m_profile});
        v.push_back({"xpsr", 32, "int", m_profile});
        for (const char *n : {"msp", "psp"}) {
            v.push_back({n, 32, "data_ptr", m_system});
        }
        for (const char *n : {"primask", "basepri", "faultmask", "control"}) {
            v.push_back({n, 32, "int", m_system});
        }
        for (const char *n : doubles) {
            v.push_back({n, 64, "ieee_double", vfp});
        }
        v.push_back({"fpscr", 32, "int", vfp});
        return v;
    }();
    return regs;
}

std::string target_xml(const std::vector<Register> &regs) {
    std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                      "<target version=\"1.0\">\n<architecture>arm</architecture>\n";
    std::string feature;
    for (size_t i = 0; i < regs.size(); ++i) {
        // Only the previous register's feature is compared, so registers of one feature must be
        // adjacent or its element would open twice. At index 17, msp closes the m-profile element
        // and opens m-system.
        if (feature != regs[i].feature) {
            if (!feature.empty()) {
                out += "</feature>\n";
            }
            feature = regs[i].feature;
            out += fmt::format("<feature name=\"{}\">\n", feature);
        }
        out += fmt::format("<reg name=\"{}\" bitsize=\"{}\" regnum=\"{}\" type=\"{}\"/>\n",
                           regs[i].name, regs[i].bits, i, regs[i].type);
    }
    // The last element has no following register to close it; an empty list opened none.
    if (!feature.empty()) {
        out += "</feature>\n";
    }
    return out + "</target>\n";
}

std::string memory_map_xml(const std::vector<Region> &regions) {
    std::string out = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN "
                      "gnu.org//DTD GDB Memory Map V1.0//EN\" "
                      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    for (const auto &r : regions) {
        // Flash needs its own form because GDB has to know the erase block size.
        if (r.kind == Region::Kind::Flash) {
            out += fmt::format("<memory type=\"flash\" start=\"0x{:08x}\" length=\"0x{:x}\">"
                               "<property name=\"blocksize\">0x{:x}</property></memory>\n",
                               r.start, r.length, r.block);
            continue;
        }
        // Any kind other than Flash and Rom is listed as ram.
        out += fmt::format("<memory type=\"{}\" start=\"0x{:08x}\" length=\"0x{:x}\"/>\n",
                           r.kind == Region::Kind::Rom ? "rom" : "ram", r.start, r.length);
    }
    return out + "</memory-map>\n";
}

} // namespace tarvex::gdb
