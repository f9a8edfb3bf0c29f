# Script mode: run a command and check its exit status and output.
#
#   cmake -DEXIT=<status> -DEXPECT=<regex> [-DSTDOUT=<file>] -P ExpectOutput.cmake -- <command> [args...]
#
# With STDOUT, standard output goes to that file (/dev/full: a disk that is
# full) and only standard error is matched.

include(${CMAKE_CURRENT_LIST_DIR}/ScriptCommand.cmake)
script_command(ExpectOutput)

if(DEFINED STDOUT)
    execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_FILE ${STDOUT} ERROR_VARIABLE err)
    set(out "")
else()
    execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
set(all "${out}${err}")
if(NOT status STREQUAL "${EXIT}")
    message(FATAL_ERROR "exit status ${status}, expected ${EXIT}:\n${all}")
endif()
string(REPLACE "\n" " " flat "${all}")
if(NOT flat MATCHES "${EXPECT}")
    message(FATAL_ERROR "output does not match \"${EXPECT}\":\n${all}")
endif()
