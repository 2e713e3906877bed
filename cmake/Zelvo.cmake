# Helpers shared by every module's CMakeLists.txt.

set(ZELVO_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/test-bin)

# zelvo_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A shared library in the program folder whose public header sits in its own folder.
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# zelvo_ship_if_missing(<target> <source> <destination>)
# A target (part of every build) that copies a data file into the program folder unless a
# file is there already: files the user may edit or replace are never overwritten.
function(zelvo_ship_if_missing target src dst)
  add_custom_target(${target} ALL
    COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DDST=${dst} -P ${CMAKE_SOURCE_DIR}/cmake/copy_if_missing.cmake
    COMMENT "Shipping ${dst} unless it is there"
    VERBATIM)
endfunction()

# Libraries whose tests open windows: each of those tests gets an X server of its own.
set(ZELVO_WINDOW_LIBS tkwrap deskstyle stationdesk memberwin replychat walkthrough)

# Test code is compiled for a quick build, unoptimised: its heavy work runs in the libraries,
# which keep the optimisation of the build type.
# In the sanitizer build the libraries carry both sanitizers; the test code itself keeps
# AddressSanitizer only, which halves its compile time.
function(_zelvo_test_flags target)
  if(ZELVO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  else()
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# zelvo_test(<name> SOURCES ... LIBS ... [GUI] [LOOKS] [LABELS ...] [TIMEOUT s]
#            [CASE_ENV <gtest filter> VAR=value])
# Labels: "slow" tests run only on request; "heavy" end-to-end tests run in the normal build
# but not in the (much slower) sanitizer build.
# LOOKS: tests of how windows look (layout, styles, the tour's overlay, screenshots), where
# the sanitizers find nothing that the other window tests do not: the sanitizer build leaves
# them out.
# A GoogleTest executable; every test case runs in its own process through CTest.
# GUI (implied by linking a window library) runs each case on an X server of its own.
# CASE_ENV: the cases the filter selects run with the variable set (the others without it).
function(zelvo_test name)
  cmake_parse_arguments(ARG "GUI;LOOKS" "TIMEOUT" "SOURCES;LIBS;LABELS;CASE_ENV" ${ARGN})
  if(ARG_LOOKS AND ZELVO_SANITIZE)
    return()
  endif()
  # The sanitizer build never runs slow or heavy cases (scripts/test.sh): it does not build them.
  if(ZELVO_SANITIZE AND ("slow" IN_LIST ARG_LABELS OR "heavy" IN_LIST ARG_LABELS))
    return()
  endif()
  foreach(lib IN LISTS ARG_LIBS)
    if(lib IN_LIST ZELVO_WINDOW_LIBS)
      set(ARG_GUI TRUE)
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELVO_TEST_BIN_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  _zelvo_test_flags(${name})
  target_compile_definitions(${name} PRIVATE ZELVO_BIN_DIR="${ZELVO_BIN_DIR}"
                             ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  # Each window test gets a virtual X server of its own, so they run side by side.
  if(ARG_GUI)
    list(APPEND ARG_LABELS gui)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/cmake/own-display)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_CASE_ENV)
    list(POP_FRONT ARG_CASE_ENV filter)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
                         PROPERTIES ${props} ENVIRONMENT "${ARG_CASE_ENV}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}" PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# zelvo_test_support(<name> SOURCES ... LIBS ... [INCLUDES ...])
# Code that several test programs share (fixtures, fake servers), compiled once and linked
# into each of them through LIBS.
function(zelvo_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INCLUDES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE ZELVO_BIN_DIR="${ZELVO_BIN_DIR}"
                             ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  _zelvo_test_flags(${name})
endfunction()

# zelvo_bench(<name> SOURCES ... LIBS ...)
function(zelvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# zelvo_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target (configure with clang and ZELVO_FUZZ=ON).
function(zelvo_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
