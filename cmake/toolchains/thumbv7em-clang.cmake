# Cross toolchain: Debian's clang and lld for thumbv7em-none-eabi (packages
# clang, lld). Same CPU, FPU and float ABI as the GNU build (FirmwareCodegen).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET thumbv7em-none-eabi)
set(CMAKE_CXX_COMPILER_TARGET thumbv7em-none-eabi)
# lld instead of GNU ld: the point of this build is a second, independent
# reading of firmware.ld.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
# The raw and HEX images come from GNU objcopy in both builds, so that the
# two images differ only by what the compiler and linker produced.
set(CMAKE_OBJCOPY arm-none-eabi-objcopy)

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(TARVEX_TOOLCHAIN_NAME clang)
