# AddressSanitizer and UndefinedBehaviorSanitizer for the host tools and
# tests (preset host-sanitize). Any finding aborts the test that hit it.

option(TARVEX_SANITIZE "Build host code with ASan and UBSan" OFF)

if(TARVEX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # GCC 12's flow analysis, confused by the instrumentation, reports
    # uninitialised members inside libstdc++ (<regex>, std::function).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
endif()
