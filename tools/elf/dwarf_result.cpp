/*
 * Walks the DWARF units of a file until a function starting at the wanted address turns up, then
 * records whether it has a type attribute. The search state passes through libdw's callback as a
 * plain pointer. A file that cannot be opened, or one without a match, leaves the result Unknown.
 */
#include "dwarf_result.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarvex::elf {

namespace {

struct Search {
    uint32_t entry;
    Result result = Result::Unknown;
};

int on_function(Dwarf_Die *die, void *arg) {
    auto *s = static_cast<Search *>(arg);
    Dwarf_Addr low = 0;
    // Declarations have no low pc and are passed over. Clearing bit 0 lets 0x08000101 match code
    // at 0x08000100.
    if (dwarf_lowpc(die, &low) != 0 || (static_cast<uint32_t>(low) & ~1U) != s->entry) {
        return DWARF_CB_OK;
    }
    // An out-of-line copy of an inline function carries its type on the
    // abstract instance, which dwarf_attr_integrate follows.
    Dwarf_Attribute type;
    s->result =
        dwarf_attr_integrate(die, DW_AT_type, &type) != nullptr ? Result::Value : Result::Nothing;
    // Aborting ends the walk of this unit, and the changed result ends the loop over units.
    return DWARF_CB_ABORT;
}

} // namespace

Result result_of(const std::string &path, uint32_t entry) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Result::Unknown;
    }
    Search s{entry & ~1U};
    if (Dwarf *dw = dwarf_begin(fd, DWARF_C_READ)) {
        Dwarf_CU *cu = nullptr;
        Dwarf_Die die;
        uint8_t unit_type = 0;
        while (s.result == Result::Unknown &&
               dwarf_get_units(dw, cu, &cu, nullptr, &unit_type, &die, nullptr) == 0) {
            if (dwarf_tag(&die) == DW_TAG_compile_unit) {
                dwarf_getfuncs(&die, on_function, &s, 0);
            }
        }
        dwarf_end(dw);
    }
    ::close(fd);
    return s.result;
}

} // namespace tarvex::elf
