// libFuzzer target for the script parser: any bytes, as a script file or as
// one --step, must give steps or the parser's own ScriptError; never a
// crash, a hang or undefined behaviour. The image is the built firmware
// (its symbols and DWARF are what `call` looks names up in).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "frontend/script.h"
#include "machine/machine.h"

namespace {

const tarvex::emu::Machine &machine() {
    // Made once: a machine is far slower to make than a script to parse.
    static const auto m =
        std::make_unique<tarvex::emu::Machine>(tarvex::emu::load_image(TARVEX_FUZZ_IMAGE));
    return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto &m = machine();
    try {
        std::istringstream in(text);
        (void)tarvex::emu::parse_script(in, "fuzz", m);
    } catch (const tarvex::emu::ScriptError &) {
    }
    try {
        (void)tarvex::emu::parse_step(text, "fuzz", m);
    } catch (const tarvex::emu::ScriptError &) {
    }
    return 0;
}
