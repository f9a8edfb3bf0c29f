# Compiler cache: every configuration (host, sanitizer, fuzz, both cross
# builds) compiles the same sources again and again from fresh build
# folders, and a firmware edit recompiles files whose preprocessed text did
# not change. ccache (Debian's ccache) answers those from its cache; without
# it the build is the same, only slower. A launcher given on the command
# line wins.
find_program(TARVEX_CCACHE ccache)
if(TARVEX_CCACHE)
    foreach(lang C CXX)
        if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
            set(CMAKE_${lang}_COMPILER_LAUNCHER ${TARVEX_CCACHE})
        endif()
    endforeach()
endif()
