# tarvex_firmware_image(<target> OBJECTS <object-library> [SOURCES ...] [NAME <file-stem>] [EXCLUDE_FROM_ALL])
#
# Links an image with the project's linker script and writes, side by side in
# the build folder: <stem>.elf, <stem>.bin (the raw bytes from the image base
# to the end of the .data load image), <stem>.hex (Intel HEX at the flash
# addresses) and <stem>.map. The linker prints its memory-usage summary on
# every link.

set(TARVEX_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/firmware.ld)

# The host checkers every link runs come from a host build of this
# repository (TARVEX_HOST_TOOLS_DIR, build/host by default): one build of the
# tools per host configuration serves both cross builds. Build them first
# (make does: cmake --build --preset host --target imgcheck memreport); a
# rebuilt checker relinks and checks every image again.
set(TARVEX_HOST_TOOLS_DIR "${PROJECT_SOURCE_DIR}/build/host" CACHE PATH
    "Host build folder whose tools/imgcheck and tools/memreport check every link")
set(TARVEX_IMGCHECK ${TARVEX_HOST_TOOLS_DIR}/tools/imgcheck/imgcheck)
set(TARVEX_MEMREPORT ${TARVEX_HOST_TOOLS_DIR}/tools/memreport/memreport)
foreach(tool IN ITEMS ${TARVEX_IMGCHECK} ${TARVEX_MEMREPORT})
    if(NOT EXISTS ${tool})
        message(FATAL_ERROR "${tool} is missing: the firmware build checks every link with it. "
            "Build it first: cmake --preset host && cmake --build --preset host --target imgcheck memreport "
            "(or set TARVEX_HOST_TOOLS_DIR to another host build)")
    endif()
endforeach()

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
        # The script and the checkers are inputs of the link: editing the
        # script or rebuilding a checker relinks and checks again.
        LINK_DEPENDS "${TARVEX_LINKER_SCRIPT};${TARVEX_IMGCHECK};${TARVEX_MEMREPORT}")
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
