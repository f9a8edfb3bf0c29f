# Script mode: run the on-target test program in the emulator in a fresh
# tree (DIR/root, with a file and symlinks out of it, beside DIR/outside),
# check its exit status and output, and that nothing outside the root was
# created, changed or removed.
#
#   cmake -DEMU= -DIMAGE= -DDIR= -DMODE= -DSTATUS= -DROOT=<bool> -DJSON=<bool>
#         -DEXIT= -DEXPECT=<regex> -P RunSelftest.cmake

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/root ${DIR}/outside)
file(WRITE ${DIR}/root/in.txt "from the host\n")
file(WRITE ${DIR}/outside/secret.txt "secret\n")
file(CREATE_LINK ${DIR}/outside ${DIR}/root/link SYMBOLIC)
file(CREATE_LINK ${DIR}/outside/secret.txt ${DIR}/root/outlink SYMBOLIC)

set(options)
if(ROOT)
    list(APPEND options --semihosting-root ${DIR}/root)
endif()
if(JSON)
    list(APPEND options --json)
endif()
# Exit status and output as every CLI test checks them.
execute_process(
    COMMAND ${CMAKE_COMMAND} -DEXIT=${EXIT} -DEXPECT=${EXPECT}
        -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/ExpectOutput.cmake --
        ${EMU} ${options} --args "selftest ${MODE} ${STATUS} ${DIR}/outside/secret.txt" ${IMAGE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${out}${err}")
endif()

file(GLOB beside RELATIVE ${DIR} ${DIR}/*)
file(GLOB outside RELATIVE ${DIR}/outside ${DIR}/outside/*)
file(READ ${DIR}/outside/secret.txt secret)
if(NOT beside STREQUAL "outside;root" OR NOT outside STREQUAL "secret.txt"
   OR NOT secret STREQUAL "secret\n")
    message(FATAL_ERROR "a host file outside the root was touched: beside the root ${beside}, "
        "outside ${outside}, secret.txt holds \"${secret}\"")
endif()
