# tarvex_firmware_image(<target> OBJECTS <object-library> [SOURCES ...] [NAME <file-stem>] [EXCLUDE_FROM_ALL])
#
# Links an image with the project's linker script and writes, side by side in
# the build folder: <stem>.elf, <stem>.bin (the raw bytes from the image base
# to the end of the .data load image), <stem>.hex (Intel HEX at the flash
# addresses) and <stem>.map. The linker prints its memory-usage summary on
# every link.

set(TARVEX_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware.ld)

function(tarvex_firmware_image target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL" "OBJECTS;NAME" "SOURCES")
    if(NOT arg_NAME)
        set(arg_NAME ${target})
    endif()
    set(exclude)
    if(arg_EXCLUDE_FROM_ALL)
        set(exclude EXCLUDE_FROM_ALL)
    endif()

    add_executable(${target} ${exclude} ${arg_SOURCES} $<TARGET_OBJECTS:${arg_OBJECTS}>)
    target_link_libraries(${target} PRIVATE tarvex_codegen tarvex_warnings tarvex_firmware_headers)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${arg_NAME}
        SUFFIX .elf
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        # The script is an input of the link: editing it relinks.
        LINK_DEPENDS ${TARVEX_LINKER_SCRIPT})
    target_link_options(${target} PRIVATE
        -T${TARVEX_LINKER_SCRIPT}
        -Wl,-Map=${CMAKE_BINARY_DIR}/${arg_NAME}.map)

    set(base ${CMAKE_BINARY_DIR}/${arg_NAME})
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${base}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> ${base}.hex
        BYPRODUCTS ${base}.bin ${base}.hex ${base}.map
        VERBATIM)
endfunction()
