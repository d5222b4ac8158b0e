# Fuzzing of the upload readers (ZIP and XLSX). With clang's libFuzzer the
# target is built with -fsanitize=fuzzer,address,undefined and a ctest runs it
# for a bounded time on a generated seed corpus; without it, a plain driver
# feeds a fixed number of deterministic mutations of the seeds under
# AddressSanitizer. MIRVEL_FUZZ_ENGINE picks one by hand (auto, libfuzzer,
# standalone) and MIRVEL_FUZZ=OFF leaves both out.
if(NOT MIRVEL_BUILD_TESTS)
  return()
endif()
option(MIRVEL_FUZZ "Build and run the upload reader fuzz test" ON)
if(NOT MIRVEL_FUZZ)
  return()
endif()
set(MIRVEL_FUZZ_ENGINE "auto" CACHE STRING "auto, libfuzzer or standalone")
set(MIRVEL_FUZZ_SECONDS 30 CACHE STRING "libFuzzer run time of the fuzz test")

set(FUZZ_SRC ${CMAKE_SOURCE_DIR}/fuzz)
set(FUZZ_WORK ${CMAKE_BINARY_DIR}/fuzz)
set(FUZZ_READER_SOURCES ${CMAKE_SOURCE_DIR}/src/core/zip_reader.cpp ${CMAKE_SOURCE_DIR}/src/core/xlsx_reader.cpp
    ${CMAKE_SOURCE_DIR}/src/core/xlsx_numbers.cpp)
set(FUZZ_READER_HEADERS ${CMAKE_SOURCE_DIR}/src/core/zip_reader.h ${CMAKE_SOURCE_DIR}/src/core/xlsx_reader.h
    ${CMAKE_SOURCE_DIR}/src/core/error.h)

add_executable(fuzz_make_seeds ${FUZZ_SRC}/make_seeds.cpp)
target_link_libraries(fuzz_make_seeds PRIVATE mirvel_core)
add_test(NAME fuzz_xlsx_seeds COMMAND fuzz_make_seeds ${FUZZ_WORK}/seeds ${FUZZ_WORK}/corpus)
set_tests_properties(fuzz_xlsx_seeds PROPERTIES FIXTURES_SETUP fuzz_xlsx_seeds)

set(fuzz_engine ${MIRVEL_FUZZ_ENGINE})
if(fuzz_engine STREQUAL "auto" OR fuzz_engine STREQUAL "libfuzzer")
  find_program(MIRVEL_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  set(have_libfuzzer OFF)
  if(MIRVEL_CLANGXX)
    file(WRITE ${FUZZ_WORK}/probe.cpp
         "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
    execute_process(COMMAND ${MIRVEL_CLANGXX} -fsanitize=fuzzer,address,undefined ${FUZZ_WORK}/probe.cpp
                            -o ${FUZZ_WORK}/probe
                    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(have_libfuzzer ON)
    endif()
  endif()
  if(have_libfuzzer)
    set(fuzz_engine "libfuzzer")
  elseif(fuzz_engine STREQUAL "libfuzzer")
    message(FATAL_ERROR "MIRVEL_FUZZ_ENGINE=libfuzzer but clang with libFuzzer was not found")
  else()
    set(fuzz_engine "standalone")
  endif()
endif()

# Leak reports need ptrace-like rights that some CI sandboxes refuse; the
# readers own everything through RAII, and memory errors are what we hunt.
set(fuzz_env "ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1" "UBSAN_OPTIONS=print_stacktrace=1")

if(fuzz_engine STREQUAL "libfuzzer")
  set(fuzz_bin ${FUZZ_WORK}/xlsx_reader_fuzz)
  add_custom_command(
    OUTPUT ${fuzz_bin}
    COMMAND ${MIRVEL_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -I${CMAKE_SOURCE_DIR}/src ${FUZZ_SRC}/xlsx_reader_fuzz.cpp ${FUZZ_READER_SOURCES} -lz -o ${fuzz_bin}
    DEPENDS ${FUZZ_SRC}/xlsx_reader_fuzz.cpp ${FUZZ_READER_SOURCES} ${FUZZ_READER_HEADERS}
    COMMENT "Building the XLSX reader fuzz target with libFuzzer"
    VERBATIM)
  add_custom_target(xlsx_reader_fuzz ALL DEPENDS ${fuzz_bin})
  add_test(NAME fuzz_xlsx_reader
           COMMAND ${fuzz_bin} -max_total_time=${MIRVEL_FUZZ_SECONDS} -timeout=20 -rss_limit_mb=2560
                   -print_final_stats=1 -artifact_prefix=${FUZZ_WORK}/ ${FUZZ_WORK}/corpus ${FUZZ_WORK}/seeds)
else()
  add_executable(xlsx_reader_fuzz_driver ${FUZZ_SRC}/xlsx_reader_fuzz.cpp ${FUZZ_SRC}/standalone_main.cpp
                 ${FUZZ_READER_SOURCES})
  target_include_directories(xlsx_reader_fuzz_driver PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(xlsx_reader_fuzz_driver PRIVATE PkgConfig::ZLIB)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=address)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=address)
  check_cxx_source_compiles("int main() { return 0; }" MIRVEL_HAVE_ASAN)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(MIRVEL_HAVE_ASAN)
    target_compile_options(xlsx_reader_fuzz_driver PRIVATE -fsanitize=address -fno-omit-frame-pointer)
    target_link_options(xlsx_reader_fuzz_driver PRIVATE -fsanitize=address)
  endif()
  add_test(NAME fuzz_xlsx_reader COMMAND xlsx_reader_fuzz_driver ${FUZZ_WORK}/seeds 200000)
endif()
set_tests_properties(fuzz_xlsx_reader PROPERTIES FIXTURES_REQUIRED fuzz_xlsx_seeds TIMEOUT 600
                     ENVIRONMENT "${fuzz_env}")
