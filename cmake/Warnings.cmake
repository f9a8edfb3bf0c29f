# Warnings for firmware and host code alike. CMAKE_COMPILE_WARNING_AS_ERROR
# (set in the top-level list) turns each into an error.

add_library(tarvex_warnings INTERFACE)

target_compile_options(tarvex_warnings INTERFACE
    -Wall
    -Wextra
    -Wpedantic             # no compiler extensions by accident
    -Wshadow               # a local hiding another name is a bug waiting to happen
    -Wconversion           # register fields are narrow: catch silent truncation
    -Wsign-conversion
    -Wcast-align           # unaligned access to a register faults on the chip
    -Wnon-virtual-dtor
    -Wold-style-cast       # casts are spelled out: reinterpret_cast stands out in review
    -Wdouble-promotion     # the FPU is single precision
    -Wformat=2
    -Wimplicit-fallthrough
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast>
)
