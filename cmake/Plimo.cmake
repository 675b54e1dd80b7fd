# Shared build conventions: warnings as errors, sanitizer trees, test registration.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra -Wshadow -Werror -Wno-missing-field-initializers)

# Which lock guards what is declared in the code (GUARDED_BY, REQUIRES: base/thread_annotations.h);
# clang checks every access against it. Other compilers ignore the annotations.
if(PLIMO_THREAD_SAFETY)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PLIMO_THREAD_SAFETY needs clang: configure with -DCMAKE_C_COMPILER=clang "
                            "-DCMAKE_CXX_COMPILER=clang++")
    endif()
    add_compile_options(-Wthread-safety)
    # A tree that builds cleanly proves something only if an unguarded access would not.
    try_compile(unguarded_access_compiles SOURCES "${PROJECT_SOURCE_DIR}/cmake/unguarded_access.cpp"
                NO_CACHE
                CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
                COMPILE_DEFINITIONS -Wthread-safety -Werror
                CXX_STANDARD 20
                OUTPUT_VARIABLE unguarded_access_output)
    if(unguarded_access_compiles OR
       NOT unguarded_access_output MATCHES "writing variable 'value' requires holding mutex")
        message(FATAL_ERROR "PLIMO_THREAD_SAFETY: cmake/unguarded_access.cpp, an access without "
                            "its lock, did not fail with the analysis's error, so the annotations "
                            "are not checked:\n${unguarded_access_output}")
    endif()
endif()

if(PLIMO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(PLIMO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT PLIMO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PLIMO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# plimo_add_test(NAME name SOURCES ... [LIBS ...] [LABELS unit threaded gui e2e] [DISPLAY]
#                [PROCESSORS n] [TIMEOUT s])
#   One GoogleTest binary per subsystem. Labels pick the runs that include it:
#   unit     - hermetic, also built and run under ASan+UBSan
#   threaded - also built and run under ThreadSanitizer
#   gui      - needs a display
#   e2e      - whole-chain tests with several processes
#   DISPLAY: an e2e test that needs a display too. Each test that needs one runs on a private Xvfb
#   with a window manager of its own (scripts/with-display.sh --own), so that they run side by side.
#   PROCESSORS: for a test that keeps cores busy throughout (decoding, frames at full rate), the
#   slots of `ctest -j` it takes, so that few such tests share the machine while the tests that
#   mostly wait fill the other slots.
#   A binary in which a test could not run (GTEST_SKIP) and none failed is reported as skipped.
function(plimo_add_test)
    cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT TARGET plimo_test_main)
        add_library(plimo_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
        target_link_libraries(plimo_test_main PUBLIC GTest::gtest)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} plimo_test_main GTest::gtest Threads::Threads)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(T_DISPLAY OR "gui" IN_LIST T_LABELS)
        add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display.sh --own
                 $<TARGET_FILE:${T_NAME}>)
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    endif()
    # PIPEWIRE_REMOTE names no daemon: the camera service's nodes stay out of the desktop's PipeWire
    # (tests that want PipeWire start their own).
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
        ENVIRONMENT "PIPEWIRE_REMOTE=plimo-tests-no-pipewire;PLIMO_BUILD_DIR=${CMAKE_BINARY_DIR};PLIMO_BUNDLE_DIR=${PLIMO_BUNDLE_DIR};PLIMO_TOOLS_DIR=${PLIMO_TOOLS_DIR};PLIMO_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
    if(T_PROCESSORS)
        set_tests_properties(${T_NAME} PROPERTIES PROCESSORS ${T_PROCESSORS})
    endif()
    foreach(label ${T_LABELS})
        set_property(GLOBAL APPEND PROPERTY PLIMO_TESTS_${label} ${T_NAME})
    endforeach()
endfunction()

# Targets that build just the tests of one group, for the sanitizer trees.
function(plimo_finish_test_groups)
    foreach(label unit threaded gui e2e)
        get_property(targets GLOBAL PROPERTY PLIMO_TESTS_${label})
        add_custom_target(${label}_tests)
        if(targets)
            add_dependencies(${label}_tests ${targets})
        endif()
    endforeach()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt (tests/, bench/, tools/).
function(plimo_add_all_subdirectories)
    file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
    foreach(dir ${children})
        if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/CMakeLists.txt")
            add_subdirectory("${dir}")
        endif()
    endforeach()
endfunction()
