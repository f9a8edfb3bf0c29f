# clang-tidy while compiling the host tools and tests (TARVEX_TIDY, on
# in the host-sanitize preset that make test builds): each file is checked
# when it is compiled, alongside the other compile jobs, and again only when
# it, a header it includes, or .clang-tidy changes (and then only when the
# tidy cache has not seen that text clean before). Same files, same
# .clang-tidy and same flags as scripts/run-clang-tidy, which checks every
# file of a build at once; any finding fails the compile
# (WarningsAsErrors in .clang-tidy).

option(TARVEX_TIDY "Run clang-tidy on every host file as it is compiled" OFF)

if(TARVEX_TIDY)
    find_program(TARVEX_CLANG_TIDY clang-tidy REQUIRED)
    # The GNU-only warning flags of the build mean nothing to clang.
    # scripts/tidy-cache in front: a file checked clean before (in any clone
    # on this machine) with the same preprocessed text, flags, configuration
    # and clang-tidy is not checked again.
    set(CMAKE_CXX_CLANG_TIDY ${PROJECT_SOURCE_DIR}/scripts/tidy-cache --root=${PROJECT_SOURCE_DIR}
        ${TARVEX_CLANG_TIDY} --quiet --extra-arg=-Wno-unknown-warning-option)
endif()

# A changed .clang-tidy re-checks every file: it becomes an input of each
# object of the targets defined in <dir> and below.
function(tarvex_tidy_depends dir)
    if(NOT TARVEX_TIDY)
        return()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        set_property(SOURCE ${sources} TARGET_DIRECTORY ${target}
            APPEND PROPERTY OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/.clang-tidy)
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tarvex_tidy_depends(${subdir})
    endforeach()
endfunction()
