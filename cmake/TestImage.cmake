# tarvex_test_image(<name> SOURCES <file>... [EXCLUDE_FROM_ALL]
#                   [SCRIPT <ld>] [START <file>] [DEFINES <macro>...])
#
# A small image for the board emulator (benchmark workloads, emulator test
# images), built with the cross toolchain and entered as the boot loader
# enters the firmware: loaded at 0x90400000, initial SP at image offset 0x20,
# reset vector at 0x24. The image provides `int main()`; the start code
# (cmake/test-image/start.cpp) copies .data, zeroes .bss, calls main and then
# idles in a branch to itself, where the emulator stops. Written to
# <build>/test-images/<name>.elf, with <name>.bin beside it. -O2, unlike the
# firmware: these images measure and exercise the emulator, not the image.
# SCRIPT and START put another link and start code in place of these (the
# same workloads built for another machine), DEFINES are its macros.

set(TARVEX_TEST_IMAGE_DIR ${CMAKE_CURRENT_LIST_DIR}/test-image)

function(tarvex_test_image name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL" "SCRIPT;START" "SOURCES;DEFINES")
    set(exclude)
    if(arg_EXCLUDE_FROM_ALL)
        set(exclude EXCLUDE_FROM_ALL)
    endif()
    set(script ${TARVEX_TEST_IMAGE_DIR}/image.ld)
    set(start ${TARVEX_TEST_IMAGE_DIR}/start.cpp)
    if(arg_SCRIPT)
        set(script ${arg_SCRIPT})
    endif()
    if(arg_START)
        set(start ${arg_START})
    endif()
    set(out ${CMAKE_BINARY_DIR}/test-images)
    add_executable(${name} ${exclude} ${arg_SOURCES} ${start})
    target_compile_definitions(${name} PRIVATE ${arg_DEFINES})
    target_include_directories(${name} PRIVATE ${TARVEX_TEST_IMAGE_DIR})
    target_compile_features(${name} PRIVATE cxx_std_20)
    target_link_libraries(${name} PRIVATE tarvex_warnings tarvex_firmware_headers)
    target_compile_options(${name} PRIVATE ${TARVEX_CPU_FLAGS} -O2 -g -ffreestanding
        -fno-exceptions -fno-rtti -fno-unwind-tables -fno-asynchronous-unwind-tables
        -fno-threadsafe-statics)
    target_link_options(${name} PRIVATE ${TARVEX_CPU_FLAGS} -nostdlib
        $<$<CXX_COMPILER_ID:GNU>:-nostartfiles> -T${script} -Wl,--entry=reset_handler
        -Wl,--fatal-warnings)
    set_target_properties(${name} PROPERTIES
        OUTPUT_NAME ${name}
        SUFFIX .elf
        RUNTIME_OUTPUT_DIRECTORY ${out}
        LINK_DEPENDS ${script})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${out}/${name}.bin
        BYPRODUCTS ${out}/${name}.bin
        VERBATIM)
endfunction()
