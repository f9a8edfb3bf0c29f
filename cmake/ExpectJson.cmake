# Script mode: run a command whose standard output must be one JSON
# document, and check its exit status and one member of it.
#
#   cmake -DEXIT=<status> -DMEMBER=<key[.key...]> -DEXPECT=<regex>
#         -P ExpectJson.cmake -- <command> [args...]
#
# Standard error is free (a trace, messages); standard output is parsed by
# CMake's own JSON reader, which refuses anything but one valid document.

include(${CMAKE_CURRENT_LIST_DIR}/ScriptCommand.cmake)
script_command(ExpectJson)

execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "${EXIT}")
    message(FATAL_ERROR "exit status ${status}, expected ${EXIT}:\n${out}${err}")
endif()
# CMake's reader stops after the first value and ignores what follows:
# inside brackets, anything behind the document is a syntax error or a
# second element.
string(JSON n ERROR_VARIABLE bad LENGTH "[${out}]")
if(bad OR NOT n EQUAL 1)
    message(FATAL_ERROR "standard output is not one JSON document (${bad}):\n${out}")
endif()
string(JSON type TYPE "${out}")
if(NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "standard output is JSON, but no object:\n${out}")
endif()
string(REPLACE "." ";" path "${MEMBER}") # "script.1": element 1 of member script
string(JSON value ERROR_VARIABLE bad GET "${out}" ${path})
if(bad)
    message(FATAL_ERROR "no member '${MEMBER}' in the output (${bad}):\n${out}")
endif()
string(REPLACE "\n" " " flat "${value}")
if(NOT flat MATCHES "${EXPECT}")
    message(FATAL_ERROR "member '${MEMBER}' is \"${value}\", expected to match \"${EXPECT}\"")
endif()
