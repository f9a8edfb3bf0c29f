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
#
# Host builds share the cache across clones: ccache rewrites paths under the
# repository's root to relative ones (base_dir), and the debug information
# names the root "." so that the build folder's own path is not part of
# the result. A new clone anywhere on the machine then compiles from the
# cache. The firmware keeps its absolute paths: its line tables are what
# coverage and GDB show.
if(TARVEX_CCACHE)
    set(launcher ${TARVEX_CCACHE})
    if(NOT CMAKE_CROSSCOMPILING)
        set(launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${TARVEX_CCACHE})
        add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=.)
    endif()
    foreach(lang C CXX)
        if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${launcher})
        endif()
    endforeach()
endif()
