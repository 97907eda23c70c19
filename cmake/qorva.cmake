# Build hygiene shared by every first-party target.
add_library(qorva_settings INTERFACE)
target_compile_options(qorva_settings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${QORVA_WERROR}>:-Werror>)
target_compile_definitions(qorva_settings INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:QORVA_ASSERTIONS=1>)

# qorva_component(<name> [DEPS public-deps...] [PRIVATE_DEPS private-deps...])
#
# Declares components/<name> as a static library from every src/**/*.cpp with include/ public,
# and, when tests/ holds *_test.cpp files (in module folders or at its top), the test executable
# <name>-tests run by ctest. A new module folder needs no line here: src/<module>/ and
# tests/<module>/ are picked up by the globs. tests/helpers/ holds child programs and
# tests/fixtures/ data; neither is part of the test executable.
function(qorva_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qorva_settings ${ARG_PRIVATE_DEPS})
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
    target_compile_definitions(${name}-tests PRIVATE
      QORVA_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
      QORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${name})
  endif()
endfunction()
