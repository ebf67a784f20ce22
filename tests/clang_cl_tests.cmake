# The tests of a clang-cl build. clang-cl on Linux builds the library alone:
# with no C run-time, no test program links. So on x86 and x64 the test
# programs of the MinGW build of the same machine and run-time (the one the
# builds table of CMakePresets.json names) run under Wine against this
# build's DLL (SPYBRIDGE_DLL), each program in one process and judged by its
# summary. That build's folder is handed over as it is, built by its own
# preset (scripts/test builds it first); nothing here configures it. ARM64
# has no MinGW-w64 here: its tests are programs of its own, run under arm64
# Wine (tests/tree/arm64_check.sh).
include(${CMAKE_CURRENT_SOURCE_DIR}/tree/bash_checks.cmake)
if(SPYBRIDGE_ARCH STREQUAL "arm64")
  spybridge_bash_checks(clang-cl "")
  return()
endif()

# The MinGW preset whose programs test this one: its row's "borrows" in the
# builds table.
file(READ ${PROJECT_SOURCE_DIR}/CMakePresets.json _presets)
string(JSON _rows GET "${_presets}" vendor spybridge/builds rows)
string(JSON _count LENGTH "${_rows}")
math(EXPR _last "${_count} - 1")
set(_mingw_preset "")
foreach(_i RANGE ${_last})
  string(JSON _preset GET "${_rows}" ${_i} preset)
  if(_preset STREQUAL SPYBRIDGE_PRESET)
    string(JSON _mingw_preset GET "${_rows}" ${_i} borrows)
  endif()
endforeach()
set(SPYBRIDGE_MINGW_TESTS_DIR ${PROJECT_SOURCE_DIR}/build/${_mingw_preset} CACHE PATH
    "The MinGW build whose test programs test this build's DLL")
set(_mingw ${SPYBRIDGE_MINGW_TESTS_DIR})
if(NOT EXISTS ${_mingw}/bin/sharedmem_test.exe)
  message(FATAL_ERROR "the tests of this build are the MinGW test programs in ${_mingw}/bin: build the "
                      "${_mingw_preset} preset first (scripts/test does), or give their folder in "
                      "SPYBRIDGE_MINGW_TESTS_DIR")
endif()

set(_wine ${PROJECT_SOURCE_DIR}/scripts/wine-run)
add_test(NAME wine.server COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-start 30)
set_tests_properties(wine.server PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)

# Wine's drive Z: is the root of the Linux file system.
string(REPLACE "/" "\\" _dll "Z:${CMAKE_BINARY_DIR}/bin/spybridge.dll")
# What every test of the DLL checks, run against this one. The check of what
# a MinGW build imports does not apply: this DLL takes its C run-time from
# the system's msvcrt.dll in both presets.
foreach(_run sharedmem_test spywindow_test load_test bitness_test "sdk_test Dll.VersionResource*:Dll.AStackCookie*")
  string(REPLACE " " ";" _run "${_run}")
  list(GET _run 0 _program)
  set(_args --gtest_brief=1)
  list(LENGTH _run _n)
  if(_n GREATER 1)
    list(GET _run 1 _filter)
    list(APPEND _args --gtest_filter=${_filter})
  endif()
  add_test(NAME clang-cl.${_program} COMMAND ${_wine} ${_mingw}/bin/${_program}.exe ${_args})
  set_tests_properties(clang-cl.${_program} PROPERTIES
    ENVIRONMENT "SPYBRIDGE_DLL=${_dll}" TIMEOUT 300 FIXTURES_REQUIRED wine
    RESOURCE_LOCK "VA_TOLK_SHAREDMEM;VA_SpyWindow"
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endforeach()

spybridge_bash_checks(clang-cl ${_mingw}/bin)
