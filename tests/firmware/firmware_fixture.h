// Shared fixture of the firmware tests: the real linked image in the board
// emulator. The image comes from the build folder named by FIRMWARE_DIR, so
// the same tests run on the image of every toolchain.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "observe/coverage.h"
#include "observe/report.h"

namespace tarvex::test {

using namespace tarvex::emu;

inline std::string firmware_dir() {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return dir != nullptr ? dir : ".";
}

inline std::string firmware_path(const char *file = "firmware.elf") {
    return firmware_dir() + "/" + file;
}

inline const Image &firmware_image() {
    static const Image image = load_image(firmware_path());
    return image;
}

inline constexpr uint32_t all_gpio_clocks = 0x0010001F; // DTCM (reset) + ports A to E

// With TARVEX_COVERAGE_DIR set (make coverage), every test leaves the
// tracefile of its machine there.
inline const char *coverage_dir() {
    return std::getenv("TARVEX_COVERAGE_DIR");
}

class Firmware : public ::testing::Test {
protected:
    void SetUp() override {
        Options o = options();
        o.coverage = o.coverage || coverage_dir() != nullptr;
        m = std::make_unique<Machine>(firmware_image(), o);
    }
    void TearDown() override {
        if (coverage_dir() == nullptr || !m || m->hit_map() == nullptr) {
            return;
        }
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::ofstream out(std::string(coverage_dir()) + "/" + lcov_test_name(name) + ".info");
        write_lcov(out, coverage(m->image(), *m->hit_map(), {lcov_test_name(name), ""}));
        EXPECT_TRUE(out.good()) << "tracefile of " << name << " not written";
    }
    virtual Options options() const { return {}; }

    // A fresh system: start has prepared RAM and the PC stands at the first
    // instruction of main_entry. Nothing else has run.
    void fresh(uint32_t ahb1enr = all_gpio_clocks) {
        const Stop s = m->run_to("main_entry");
        ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
        m->board().set_ahb1enr(ahb1enr);
        m->clear_log();
    }

    // Call a firmware function that must return.
    uint32_t call(const char *fn, std::initializer_list<uint32_t> args = {}) {
        const auto c = m->call(fn, args);
        EXPECT_EQ(c.stop.reason, StopReason::Returned)
            << fn << " did not return: " << stop_name(c.stop.reason) << " " << c.stop.message;
        return c.r0;
    }

    // The firmware keeps an output shadow for ports A to E only.
    static constexpr int shadow_count = 5;
    static const char *shadow_name(int port) {
        static const char *names[] = {"GPIOA_state", "GPIOB_state", "GPIOC_state", "GPIOD_state",
                                      "GPIOE_state"};
        return names[port];
    }
    uint16_t shadow(int port) const { return m->read16(m->symbol(shadow_name(port))); }
    void set_shadow(int port, uint16_t v) { m->write16(m->symbol(shadow_name(port)), v); }

    // Values written to one register, in order ("GPIOB.ODR").
    std::vector<uint32_t> written(const std::string &reg) const {
        std::vector<uint32_t> v;
        for (const auto &a : m->accesses()) {
            if (a.write && register_name(a.addr) == reg) {
                v.push_back(a.after);
            }
        }
        return v;
    }
    size_t access_count() const { return m->accesses().size(); }

    // The nop of the busy-wait loop: one execution per pass.
    uint32_t wait_nop() const {
        for (const auto &s : m->image().elf->symbols()) {
            if (s.name.find("count_passes") == std::string::npos) {
                continue;
            }
            const uint32_t start = s.value & ~1U;
            const auto code = m->read(start, s.size);
            for (size_t i = 0; i + 1 < code.size(); i += 2) {
                if (code[i] == 0x00 && code[i + 1] == 0xBF) {
                    return start + static_cast<uint32_t>(i);
                }
            }
        }
        ADD_FAILURE() << "no nop in the wait loop";
        return 0;
    }

    std::unique_ptr<Machine> m;
};

} // namespace tarvex::test
