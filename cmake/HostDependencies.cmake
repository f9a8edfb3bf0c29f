# Libraries of the host tools and tests, each a Debian package named in
# scripts/install-deps.

find_package(PkgConfig REQUIRED)
pkg_check_modules(libelf REQUIRED IMPORTED_TARGET libelf)   # libelf-dev: ELF reading
find_package(CLI11 REQUIRED)                                # libcli11-dev: option parsing
find_package(fmt REQUIRED)                                  # libfmt-dev: formatting
if(NOT TARVEX_TOOLS_ONLY OR TARVEX_FUZZ)
    pkg_check_modules(unicorn REQUIRED IMPORTED_TARGET unicorn) # libunicorn-dev: the CPU engine
    pkg_check_modules(libdw REQUIRED IMPORTED_TARGET libdw)     # libdw-dev: DWARF for coverage
    pkg_check_modules(capstone REQUIRED IMPORTED_TARGET capstone) # libcapstone-dev: Thumb decoding
    find_package(GTest REQUIRED)                                # libgtest-dev: tests
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The images the host tests read: one build folder per cross toolchain,
# each holding firmware.elf, firmware.bin and firmware_gc.elf.
set(TARVEX_FIRMWARE_DIRS "${PROJECT_SOURCE_DIR}/build/firmware-gcc" CACHE STRING
    "Build folders of the firmware presets whose images the host tests check")
