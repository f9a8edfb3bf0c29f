# Compiler cache: every configuration (host, sanitizer, fuzz, both cross
# builds) compiles the same sources again and again from fresh build
# folders, and a firmware edit recompiles files whose preprocessed text did
# not change. ccache (Debian's ccache) answers those from its cache; without
# it the build is the same, only slower. A launcher given on the command
# line wins.
#
# Not for the GNU firmware build: its -fcallgraph-info=su writes a .ci file
# beside each object that ccache 4.7 does not store, so a cache hit (a
# fresh build folder at a path built before) left the stack bound without
# its call graph and failed the link's post-link check. Those nine files
# compile in a second.
find_program(TARVEX_CCACHE ccache)
if(CMAKE_CROSSCOMPILING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(TARVEX_CCACHE "")
endif()
if(TARVEX_CCACHE)
    foreach(lang C CXX)
        if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${TARVEX_CCACHE})
        endif()
    endforeach()
endif()
