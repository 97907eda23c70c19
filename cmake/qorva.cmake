# Build hygiene shared by every first-party target.
add_library(qorva_settings INTERFACE)
target_compile_options(qorva_settings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${QORVA_WERROR}>:-Werror>)
target_compile_definitions(qorva_settings INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:QORVA_ASSERTIONS=1>)
# Line tables instead of full debug information (what the asan preset has): backtraces keep their
# files and lines, and an optimised build no longer spends a quarter of its time tracking
# variables. CI's dev build uses it.
option(QORVA_DEBUG_LINES_ONLY "Emit only line-table debug information" OFF)
if(QORVA_DEBUG_LINES_ONLY)
  target_compile_options(qorva_settings INTERFACE -g1)
endif()

# Unity builds for the test executables: their files share most of their headers (the test kit,
# the component's own) and the code those headers instantiate, so a cold build spends most of a
# test file's time on what its neighbours compile again. Batches of QORVA_UNITY_BATCH_SIZE files
# of one module folder compile as one unit (qorva_unity_groups). Helpers at file scope
# therefore share a unit with their neighbours': each file keeps its own in a namespace named
# after it. A file that cannot share a unit opts out with the SKIP_UNITY_BUILD_INCLUSION source
# property. Off by default, so that compile_commands.json lists every test file for an editor's
# tools; the dev and asan presets (and so CI) turn it on.
option(QORVA_UNITY_TESTS "Compile the test executables as unity batches" OFF)
set(QORVA_UNITY_BATCH_SIZE 8 CACHE STRING "Test files per unity unit")

# qorva_unity_groups(<target> <test-files>...)
#
# Puts the target's test files into unity units by module folder: each folder's files, in name
# order, fill units of QORVA_UNITY_BATCH_SIZE. A file added to one folder can then only move
# files of that folder between units, never those of another folder, so a new test file does not
# put two unrelated files' helpers into one unit.
function(qorva_unity_groups target)
  set(files ${ARGN})
  list(SORT files)
  set(folders "")
  foreach(file IN LISTS files)
    get_filename_component(folder ${file} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR unit "${count_${key}} / ${QORVA_UNITY_BATCH_SIZE}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_property(SOURCE ${file} PROPERTY UNITY_GROUP "${key}_${unit}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# qorva_component(<name> [DEPS public-deps...] [PRIVATE_DEPS private-deps...])
#
# Declares components/<name> as a static library from every src/**/*.cpp with include/ public,
# and, when tests/ holds *_test.cpp files (in module folders or at its top), the test executable
# <name>-tests run by ctest. A new module folder needs no line here: src/<module>/ and
# tests/<module>/ are picked up by the globs. tests/helpers/ holds child programs and
# tests/fixtures/ data; neither is part of the test executable.
function(qorva_component name)
  cmake_parse_arguments(ARG "SERIAL_TESTS" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qorva_settings ${ARG_PRIVATE_DEPS})
    if(QORVA_PCH)
      target_precompile_headers(${name} REUSE_FROM qorva_pch_library)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT QORVA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "/tests/(helpers|fixtures)/")
  if(tests)
    add_executable(${name}-tests ${tests})
    target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} qorva_settings
                          GTest::gmock_main)
    if(QORVA_PCH)
      target_precompile_headers(${name}-tests REUSE_FROM qorva_pch_tests)
    endif()
    if(QORVA_UNITY_TESTS)
      qorva_unity_groups(${name}-tests ${tests})
    endif()
    target_compile_definitions(${name}-tests PRIVATE
      QORVA_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
      QORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # SERIAL_TESTS: tests that drive a whole browser each run one at a time, so that a loaded
    # machine (the sanitizer builds above all) does not starve them past their waits.
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${name} RUN_SERIAL ${ARG_SERIAL_TESTS})
  endif()
endfunction()

# qorva_serial_tests(<test-target> <test>...)
#
# These tests of the target run alone, with no other test beside them: they start many programs
# at once against one data home, and beside a whole suite's load the disk flushes they queue on
# (one at a time, under the session index's lock) no longer fit the lock's one-second wait. The
# properties are set after the target's tests are discovered, at test time.
function(qorva_serial_tests target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}-serial.cmake)
  file(WRITE ${file} "set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qorva_test_runs(<test-target> <program>...)
#
# The test executable starts these programs as child processes. They are built before it is
# linked, not before its files compile: a target dependency would hold every test file back until
# all the libraries under the programs are built, which leaves a cold build's last minutes to the
# test files alone.
function(qorva_test_runs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# Precompiled headers. The standard library, fmt and nlohmann json (and, in tests, GoogleTest and
# GoogleMock) are parsed once per build tree instead of in every translation unit: a donor target
# precompiles them and every component library (every test executable) reuses its header. A
# reused header is only valid when the flags it was made with match, which holds inside one tree:
# the donors have the flags every component has (qorva_settings, fmt's and the thread library's
# usage requirements; GoogleMock's for tests), and macros a component adds do not touch these
# headers. A source compiled with other language flags opts out with the SKIP_PRECOMPILE_HEADERS
# source property. ccache caches such compilations with the sloppiness the root CMakeLists.txt
# sets.
option(QORVA_PCH "Precompile the headers every component includes" ON)
set(QORVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <set> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)
set(QORVA_PCH_TEST_HEADERS ${QORVA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# qorva_pch_donor(<name> HEADERS <headers>... DEPS <libraries>...)
function(qorva_pch_donor name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_donor.cpp)
  target_link_libraries(${name} PRIVATE qorva_settings ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

if(QORVA_PCH)
  # Some libraries' flags (RE2's) carry -pthread, which defines _REENTRANT for the system
  # headers: given to every target, it keeps the header valid for all of them.
  target_compile_options(qorva_settings INTERFACE -pthread)
  # gcc loses the system-header status of code read from a precompiled header: its optimiser
  # then reports array bounds inside inlined std::string concatenations (false positives that
  # the same file without the header never shows). They stay warnings; they cannot fail a build.
  if(QORVA_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(qorva_settings INTERFACE -Wno-error=array-bounds)
  endif()
  qorva_pch_donor(qorva_pch_library HEADERS ${QORVA_PCH_HEADERS} DEPS fmt::fmt Threads::Threads)
  if(QORVA_BUILD_TESTS)
    qorva_pch_donor(qorva_pch_tests HEADERS ${QORVA_PCH_TEST_HEADERS}
                    DEPS fmt::fmt Threads::Threads GTest::gmock_main)
  endif()
endif()
