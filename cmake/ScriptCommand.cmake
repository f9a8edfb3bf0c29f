# For the Expect*.cmake scripts: the command given after `--` on the
# `cmake -P` line, as the list `command`; a script without one fails.
#
#   include(${CMAKE_CURRENT_LIST_DIR}/ScriptCommand.cmake)
#   script_command(<script-name>)

macro(script_command name)
    set(command)
    set(seen_separator FALSE)
    foreach(i RANGE 1 ${CMAKE_ARGC})
        if(i EQUAL CMAKE_ARGC)
            break()
        endif()
        if(seen_separator)
            list(APPEND command "${CMAKE_ARGV${i}}")
        elseif(CMAKE_ARGV${i} STREQUAL "--")
            set(seen_separator TRUE)
        endif()
    endforeach()
    if(NOT command)
        message(FATAL_ERROR "${name}: no command after --")
    endif()
endmacro()
