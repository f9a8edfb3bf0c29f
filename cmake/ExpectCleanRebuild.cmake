# Script mode: remove the objects of an object library (and what the
# compiler wrote beside them), build a target that links them, and fail
# unless the build succeeds and every object has its GCC call-graph file
# (.ci) again: the post-link stack bound reads them. A compiler cache that
# restores objects without their .ci files fails this.
#
#   cmake -DBUILD_DIR=<dir> -DOBJECT_DIR=<dir> -DTARGET=<target> -P ExpectCleanRebuild.cmake

foreach(var BUILD_DIR OBJECT_DIR TARGET)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ExpectCleanRebuild: ${var} is not set")
    endif()
endforeach()

file(GLOB_RECURSE old "${OBJECT_DIR}/*.obj" "${OBJECT_DIR}/*.ci" "${OBJECT_DIR}/*.su")
if(NOT old)
    message(FATAL_ERROR "no objects in ${OBJECT_DIR}")
endif()
file(REMOVE ${old})

execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} did not build again from clean objects:\n${output}")
endif()

file(GLOB_RECURSE objects "${OBJECT_DIR}/*.obj")
foreach(object IN LISTS objects)
    string(REGEX REPLACE "\\.obj$" ".ci" graph "${object}")
    if(NOT EXISTS "${graph}")
        message(FATAL_ERROR "${object} came back without its call graph ${graph}")
    endif()
endforeach()
list(LENGTH objects n)
message(STATUS "${TARGET}: ${n} objects compiled again, each with its call graph")
