# tarvex_firmware_image(<target> OBJECTS <object-library> [SOURCES ...] [NAME <file-stem>] [EXCLUDE_FROM_ALL])
#
# Links an image with the project's linker script and writes, side by side in
# the build folder: <stem>.elf, <stem>.bin (the raw bytes from the image base
# to the end of the .data load image), <stem>.hex (Intel HEX at the flash
# addresses) and <stem>.map. The linker prints its memory-usage summary on
# every link.

set(TARVEX_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware.ld)

# The host checkers every link runs, built from this repository with the
# host compiler (the cross toolchain file is not passed on).
include(ExternalProject)
set(tools_dir ${CMAKE_BINARY_DIR}/host-tools)
set(TARVEX_IMGCHECK ${tools_dir}/tools/imgcheck/imgcheck)
set(TARVEX_MEMREPORT ${tools_dir}/tools/memreport/memreport)
ExternalProject_Add(host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${tools_dir}
    CMAKE_ARGS -DTARVEX_TOOLS_ONLY=ON -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON # a changed checker rebuilds; a no-op otherwise
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${TARVEX_IMGCHECK} ${TARVEX_MEMREPORT}
    USES_TERMINAL_BUILD OFF)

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

    # Call-graph files of the objects in this image, for the stack bound.
    set(callgraph)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        get_target_property(objects_dir ${arg_OBJECTS} BINARY_DIR)
        set(callgraph --callgraph ${objects_dir}/CMakeFiles/${arg_OBJECTS}.dir
                                  ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
    endif()

    set(base ${CMAKE_BINARY_DIR}/${arg_NAME})
    add_dependencies(${target} host_tools)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}> ${base}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${target}> ${base}.hex
        # An image that breaks a rule of the layout fails the build.
        COMMAND ${TARVEX_IMGCHECK} --quiet ${base}.bin
        # Memory use, and the worst-case stack checked against the stack.
        COMMAND ${TARVEX_MEMREPORT} $<TARGET_FILE:${target}> ${callgraph}
        BYPRODUCTS ${base}.bin ${base}.hex ${base}.map
        VERBATIM)
endfunction()
