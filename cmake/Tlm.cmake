# Build conventions shared by every target of the tree.

add_library(tlm_build_flags INTERFACE)
target_compile_options(tlm_build_flags INTERFACE -Wall -Wextra)
if(TLM_WERROR)
  target_compile_options(tlm_build_flags INTERFACE -Werror)
endif()

if(TLM_SANITIZE)
  set(_tlm_san_flags "")
  foreach(s IN LISTS TLM_SANITIZE)
    list(APPEND _tlm_san_flags "-fsanitize=${s}")
  endforeach()
  list(APPEND _tlm_san_flags -fno-omit-frame-pointer)
  if("undefined" IN_LIST TLM_SANITIZE)
    list(APPEND _tlm_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_tlm_san_flags})
  add_link_options(${_tlm_san_flags})
endif()

# Programs and test executables link every library statically, and a sanitizer build gives each
# of them a large table of relative relocations (its check data) and full debug information: the
# relocations are packed and the debug sections compressed, which the loader, gdb and the
# sanitizers' own symbolizer read as they are. This halves what a build folder takes on disk.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TLM_LINKER_PACKS_RELOCS)
if(TLM_LINKER_PACKS_RELOCS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" TLM_LINKER_COMPRESSES_DEBUG)
if(TLM_LINKER_COMPRESSES_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# The objects' own debug sections are compressed too: they are most of a build folder, and
# the linker, gdb and the compiler cache read them as they are.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-gz=zlib" TLM_COMPILER_COMPRESSES_DEBUG)
if(TLM_COMPILER_COMPRESSES_DEBUG)
  add_compile_options(-gz=zlib)
endif()

# Static libraries are thin archives: they name their objects instead of holding a second copy
# of them, which every program and test links in the same way. Nothing installs an archive.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# The fuzz preset: every object of the tree carries libFuzzer's coverage instrumentation, so
# that the fuzzer sees the paths it takes through the libraries; only the fuzz programs link
# the fuzzer's main (tlm_fuzz).
if(TLM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TLM_FUZZ needs clang (the fuzz preset uses clang-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# tlm_library(<name> [STATIC|SHARED|INTERFACE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE ...])
# Defines a library target with the tree's flags. INCLUDE dirs are public.
function(tlm_library name)
  cmake_parse_arguments(A "STATIC;SHARED;INTERFACE" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE" ${ARGN})
  if(A_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDE})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    return()
  endif()
  set(kind STATIC)
  if(A_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE tlm_build_flags ${A_PRIVATE_LIBS})
endfunction()

# The executables of the tests labelled 'concurrency', with what they depend on: all that the
# tsan preset builds, since only those tests run under ThreadSanitizer.
if(TLM_BUILD_TESTS)
  add_custom_target(tlm_concurrency)
endif()

# tlm_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest executable; every test case becomes one CTest test carrying the labels.
# Tests labelled 'concurrency' are also run under ThreadSanitizer (target tlm_concurrency); a
# program such a test starts must be a dependency of its executable (add_dependencies).
function(tlm_test name)
  if(NOT TLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tlm_build_flags ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels unit ${A_LABELS})
  if("concurrency" IN_LIST A_LABELS)
    add_dependencies(tlm_concurrency ${name})
  endif()
  # A test observes only what it makes: the stand-ins' machine feeds (platform/feeds) are off
  # unless the test switches them on itself.
  gtest_discover_tests(${name}
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT TLM_MACHINE_FEEDS=none
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests hands its properties to a generated script that splits
  # a list value into separate arguments, which loses every label but the
  # first. Set the labels from a CTest include file that runs after the
  # discovered tests (and their list, <name>_TESTS) are loaded.
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${label_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()

# tlm_bench(<name> SOURCES ... [LIBS ...] [ARGS ...])
# A Google Benchmark program. CTest runs it briefly (label 'bench') so it keeps working.
function(tlm_bench name)
  if(NOT TLM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tlm_build_flags ${A_LIBS} benchmark::benchmark Threads::Threads)
  if(TLM_BUILD_TESTS)
    add_test(NAME bench.${name} COMMAND ${name} --benchmark_min_time=0.01 ${A_ARGS})
    set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300
      ENVIRONMENT TLM_MACHINE_FEEDS=none)
  endif()
endfunction()

# Adds every child folder of the current source folder that has a CMakeLists.txt,
# in name order, so that a new component needs no edit of its parent.
function(tlm_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tlm_fuzz(<name> LIBS ...)
# A fuzz target: fuzz/<name>.cpp defines LLVMFuzzerTestOneInput over one parser. Its seed
# corpus is fuzz/corpus/<name>/ and its dictionary, where the format has keywords,
# fuzz/dict/<name>.dict. The fuzz preset (TLM_FUZZ) links it as a libFuzzer program, run by
# scripts/fuzz; every other preset but tsan links it with a small driver that runs each seed
# once, as the test fuzz.<name> (label 'fuzz'), so that the target keeps building with gcc and
# the seeds, findings included, pass the ordinary test run.
function(tlm_fuzz name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  set(source "${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp")
  set(corpus "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  set(dict "${PROJECT_SOURCE_DIR}/fuzz/dict/${name}.dict")
  if(NOT EXISTS "${corpus}")
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus ${corpus}")
  endif()
  if(NOT EXISTS "${dict}")
    set(dict "")
  endif()
  if(TLM_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE tlm_build_flags ${A_LIBS} Threads::Threads)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(tlm_fuzz fuzz_${name})
    set_property(GLOBAL APPEND_STRING PROPERTY TLM_FUZZ_TARGETS
      "${name}|$<TARGET_FILE:fuzz_${name}>|${corpus}|${dict}\n")
  elseif(TLM_BUILD_TESTS AND NOT "thread" IN_LIST TLM_SANITIZE)
    add_executable(fuzz_${name} ${source} "${PROJECT_SOURCE_DIR}/fuzz/replayMain.cpp")
    target_link_libraries(fuzz_${name} PRIVATE tlm_build_flags ${A_LIBS} Threads::Threads)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} "${corpus}")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120
      ENVIRONMENT TLM_MACHINE_FEEDS=none)
  endif()
endfunction()
