// The firmware images the tests run on: one firmware.elf in each directory
// of FIRMWARE_DIRS (colon-separated), as CTest sets it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvex::emu {

inline std::vector<std::string> images() {
    const char *dirs = std::getenv("FIRMWARE_DIRS");
    std::vector<std::string> out;
    const std::string list = dirs != nullptr ? dirs : "";
    for (size_t at = 0; at < list.size();) {
        const size_t colon = std::min(list.find(':', at), list.size());
        out.push_back(list.substr(at, colon - at) + "/firmware.elf");
        at = colon + 1;
    }
    return out;
}

} // namespace tarvex::emu
