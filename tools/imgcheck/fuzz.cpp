// libFuzzer target: any bytes, as a raw image or an ELF file, must give a
// report or an InputError; never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    try {
        const auto bytes = tarvex::imgcheck::image_bytes(file, "fuzz");
        const auto report = tarvex::imgcheck::check(bytes, "fuzz");
        (void)tarvex::imgcheck::text_report(report);
        (void)tarvex::imgcheck::json_report(report).dump();
    } catch (const tarvex::imgcheck::InputError &) {
    }
    return 0;
}
