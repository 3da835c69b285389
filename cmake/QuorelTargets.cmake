# Shared flags and helpers for every library of the project.

set(QUOREL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wshadow -Wconversion -Wsign-conversion)

add_library(quorel_flags INTERFACE)
target_compile_options(quorel_flags INTERFACE ${QUOREL_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 gates <expected> on a concepts level clang 14 supports but does not announce.
  target_compile_options(quorel_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L>)
endif()

# The project's version as one generated header ("quorel/version.hpp"), for whatever reports it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${CMAKE_BINARY_DIR}/generated/quorel/version.hpp @ONLY)
add_library(quorel_version INTERFACE)
target_include_directories(quorel_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Release builds: the usual hardening of a program that holds secrets.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong -fstack-clash-protection
                      -fcf-protection)
  add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  include(CheckPIESupported)
  check_pie_supported()
endif()

# Test builds carry seams the tests switch on (a cheap password derivation); release builds have none.
if(QUOREL_TESTS AND NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_definitions(QUOREL_TEST_SEAMS)
endif()

if(QUOREL_SANITIZE OR QUOREL_FUZZ)
  # libstdc++'s own checks too: an index past a vector's or span's end, front() of an empty one.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # LLVM's linker links a sanitized test binary in a third of the time GNU ld takes.
    add_link_options(-fuse-ld=lld)
    # Each memory access checked through a call into the runtime instead of inline code: the same
    # checks, a third less code, and the libraries compile in a seventh less time; the tests and
    # fuzzers measured no slower.
    add_compile_options(-fsanitize-address-outline-instrumentation)
  endif()
endif()
if(QUOREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QUOREL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
endif()

# The standard headers most sources include, parsed once per library instead of once per source:
# with clang that is about a third of a library's compile time. GCC's precompiled headers (84 MB
# each) cost more to load in a parallel build than they save, so GCC builds parse as before and
# catch a source that leaves out one of these includes.
set(QUOREL_STD_HEADERS <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
    <system_error> <thread> <utility> <vector>)

# quorel_library(NAME dir LIBS ... [ALONE src ...]): sources from src/, public headers from include/.
# The sanitized test build and the release build compile a library's sources six to a unit, as the
# tests are: the headers they share are parsed once a unit instead of once a source (a sixth less of
# the test build's time, and the release build's processor time more than halved). No two sources
# of a library may therefore give helpers of their unnamed namespaces one name.
# ALONE names the sources that compile on their own all the same (those that include headers
# defining macros, such as X11's).
function(quorel_library name)
  cmake_parse_arguments(Q "" "" "LIBS;ALONE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  if(QUOREL_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Release")
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A type of one source's unnamed namespace used by another source's class in the same unit.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    foreach(src ${Q_ALONE})
      set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_LIBS} PRIVATE quorel_flags)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${name} PRIVATE ${QUOREL_STD_HEADERS})
  endif()
endfunction()

# quorel_tests(NAME [REAL_KDF] [LONG] LIBS ...): one GoogleTest binary from tests/*.cpp, run by ctest in
# shards. Unless REAL_KDF is given, its password derivations take the test build's cheap seam:
# only the tests about key derivation pay for Argon2id. LONG marks binaries with cases of many
# seconds (those that start programs and servers): their shards start first.
function(quorel_tests name)
  cmake_parse_arguments(Q "REAL_KDF;LONG" "" "LIBS" ${ARGN})
  if(NOT QUOREL_TESTS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quorel_flags)
  # Test code is compiled without optimisation: a fifth less compile time, the libraries stay at -Og.
  # The test files are compiled eight to a unit: they share GoogleTest's and the libraries' headers,
  # which took more than half of each file's compile time. Helpers in a test file's unnamed namespace
  # must therefore have names no other test file of the binary uses.
  target_compile_options(${name} PRIVATE -O0)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A file that defines a header's out-of-line parts (the release scan's hooks) stays alone: in a
  # shared unit the header may already have been included without them.
  foreach(src ${srcs})
    file(STRINGS ${src} defines REGEX "^#define QUOREL_RELEASE_SCAN_DEFINE")
    if(defines)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A fixture in a test file's unnamed namespace is not an error when the file is included.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  # GCC 12 at -O2 and above reports false positives inside libstdc++'s own string and vector code
  # (GCC bugs 105329, 105651, 107852) where the tests build expected texts by concatenation. Only the
  # test binaries are spared these five; the libraries keep every warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                           -Wno-maybe-uninitialized)
  endif()
  # Each binary runs as a few shards, each shard one process running its share of the cases in
  # order: starting a sanitized process per case cost more than the cases themselves.
  set(shards 6)
  math(EXPR last "${shards} - 1")
  set(kdf "QUOREL_TEST_CHEAP_KDF=set:1")
  if(Q_REAL_KDF)
    set(kdf "QUOREL_TEST_CHEAP_KDF=unset:")
  endif()
  # The shards, whose lengths vary, start before the fuzzers (cost 0), which all take the same few
  # seconds and so fill the end of a parallel run instead of leaving a long shard alone there.
  set(cost 10)
  if(Q_LONG)
    set(cost 20)
  endif()
  foreach(i RANGE ${last})
    add_test(NAME ${name}/${i} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}/${i} PROPERTIES COST ${cost}
      ENVIRONMENT "QUOREL_SOURCE_DIR=${CMAKE_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}"
      ENVIRONMENT_MODIFICATION "${kdf}")
  endforeach()
endfunction()

# quorel_fuzzers(LIBS ...): every fuzz/*_fuzz.cpp becomes a libFuzzer target that ctest runs for a few
# seconds (label "fuzz"). The targets share the test build's libraries: those named here are compiled
# with coverage for the fuzzer as well, which the unit tests linked to them carry at little cost.
function(quorel_fuzzers)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  if(NOT QUOREL_FUZZ)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  if(srcs)
    foreach(lib ${Q_LIBS})
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
  foreach(src ${srcs})
    get_filename_component(fname ${src} NAME_WE)
    add_executable(${fname} ${src})
    target_include_directories(${fname} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${fname} PRIVATE ${Q_LIBS} quorel_flags)
    target_compile_options(${fname} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${fname}_corpus)
    file(MAKE_DIRECTORY ${corpus})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${fname}_seeds)
    set(dirs ${corpus})
    if(EXISTS ${seeds})
      list(APPEND dirs ${seeds})
    endif()
    add_test(NAME ${fname}
             COMMAND ${fname} -max_total_time=${QUOREL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096
                     -print_final_stats=0 ${dirs})
    set_tests_properties(${fname} PROPERTIES LABELS fuzz)
  endforeach()
endfunction()
