# The release archive's own package, at its root: with the archive's root on
# CMAKE_PREFIX_PATH, find_package(spybridge) takes the tree made for the
# consumer's toolchain and bitness. MSVC-style toolchains (MSVC, clang-cl)
# get a *-clang-cl tree, MinGW the others; SPYBRIDGE_RUNTIME (static, the
# default, or shared) picks between the two trees of each. Pointing
# CMAKE_PREFIX_PATH at one tree instead takes that tree as it is.
set(SPYBRIDGE_RUNTIME static CACHE STRING "the spybridge tree a consumer takes: static or shared run-time")
if(NOT SPYBRIDGE_RUNTIME MATCHES "^(static|shared)$")
  set(spybridge_FOUND FALSE)
  set(spybridge_NOT_FOUND_MESSAGE "SPYBRIDGE_RUNTIME must be static or shared, not '${SPYBRIDGE_RUNTIME}'")
  return()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64)$")
  set(_spybridge_arch arm64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_spybridge_arch x64)
else()
  set(_spybridge_arch x86)
endif()
set(_spybridge_abi "")
if(MSVC)
  set(_spybridge_abi -clang-cl)
endif()
set(_spybridge_tree ${_spybridge_arch}-${SPYBRIDGE_RUNTIME}${_spybridge_abi})
if(NOT EXISTS "${CMAKE_CURRENT_LIST_DIR}/${_spybridge_tree}/lib/cmake/spybridge/spybridgeConfig.cmake")
  file(GLOB _spybridge_trees RELATIVE "${CMAKE_CURRENT_LIST_DIR}"
       "${CMAKE_CURRENT_LIST_DIR}/*/lib/cmake/spybridge/spybridgeConfig.cmake")
  list(TRANSFORM _spybridge_trees REPLACE "/lib/cmake/spybridge/spybridgeConfig.cmake$" "")
  list(JOIN _spybridge_trees ", " _spybridge_trees)
  set(spybridge_FOUND FALSE)
  string(CONCAT spybridge_NOT_FOUND_MESSAGE "this archive has no tree ${_spybridge_tree} for this toolchain "
    "(${_spybridge_arch}, ${CMAKE_C_COMPILER_ID}${_spybridge_abi}, SPYBRIDGE_RUNTIME ${SPYBRIDGE_RUNTIME}); "
    "it has: ${_spybridge_trees}")
  return()
endif()
set(SPYBRIDGE_TREE "${CMAKE_CURRENT_LIST_DIR}/${_spybridge_tree}")
include("${SPYBRIDGE_TREE}/lib/cmake/spybridge/spybridgeConfig.cmake")
unset(_spybridge_arch)
unset(_spybridge_abi)
unset(_spybridge_tree)
