# The fuzz tree's flags: every library it builds reports coverage to libFuzzer and runs under
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets alone link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLIMO_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang "
                        "-DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT PLIMO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PLIMO_FUZZ brings its own sanitizers; leave PLIMO_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# plimo_add_fuzzer(NAME name SOURCES ... [LIBS ...]): one libFuzzer program, build-fuzz/bin/fuzz_<name>.
function(plimo_add_fuzzer)
    cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY PLIMO_FUZZERS fuzz_${F_NAME})
endfunction()
