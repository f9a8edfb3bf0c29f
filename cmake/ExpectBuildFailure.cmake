# Script mode: build one target that must fail, and fail unless it does so
# with the expected message.
#
#   cmake -DBUILD_DIR=<dir> -DTARGET=<target> -DEXPECT=<regex> -P ExpectBuildFailure.cmake

foreach(var BUILD_DIR TARGET EXPECT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "ExpectBuildFailure: ${var} is not set")
    endif()
endforeach()

execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)

if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} built, but it must fail with: ${EXPECT}")
endif()
if(NOT output MATCHES "${EXPECT}")
    message(FATAL_ERROR "${TARGET} failed, but not with \"${EXPECT}\":\n${output}")
endif()
message(STATUS "${TARGET} failed as expected: ${EXPECT}")
