# The CMake package: find_package(spybridge CONFIG) gives spybridge::spybridge.
include(CMakePackageConfigHelpers)
set(SPYBRIDGE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/spybridge)
install(EXPORT spybridgeTargets NAMESPACE spybridge:: DESTINATION ${SPYBRIDGE_CMAKEDIR})
configure_package_config_file(cmake/spybridgeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake INSTALL_DESTINATION ${SPYBRIDGE_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
# The ordinals and names never change within a major version. The file
# CMake writes compares pointer sizes, which x64 and ARM64 share: a 64-bit
# tree also refuses a consumer of the other 64-bit machine.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/spybridgeConfigVersion.sizes.cmake
  COMPATIBILITY SameMajorVersion)
file(READ ${CMAKE_BINARY_DIR}/spybridgeConfigVersion.sizes.cmake _spybridge_version_file)
if(NOT SPYBRIDGE_ARCH STREQUAL "x86")
  string(APPEND _spybridge_version_file [=[
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64)$" OR CMAKE_C_COMPILER_ARCHITECTURE_ID STREQUAL "ARM64"
   OR CMAKE_CXX_COMPILER_ARCHITECTURE_ID STREQUAL "ARM64")
  set(_spybridge_consumer arm64)
else()
  set(_spybridge_consumer x64)
endif()
if(CMAKE_SIZEOF_VOID_P STREQUAL "8" AND NOT _spybridge_consumer STREQUAL "@SPYBRIDGE_ARCH@")
  set(PACKAGE_VERSION "${PACKAGE_VERSION} (@SPYBRIDGE_ARCH_NAME@)")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
unset(_spybridge_consumer)
]=])
endif()
set(SPYBRIDGE_ARCH_NAME ${SPYBRIDGE_ARCH})
if(SPYBRIDGE_ARCH STREQUAL "arm64")
  set(SPYBRIDGE_ARCH_NAME ARM64)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake CONTENT "${_spybridge_version_file}" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake ${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake
  ${SPYBRIDGE_RUNTIME_LIST} DESTINATION ${SPYBRIDGE_CMAKEDIR})

# pkg-config, the usual way outside CMake for MinGW consumers; relocatable,
# since the tree is unpacked wherever its user likes.
if(MINGW)
  configure_file(cmake/spybridge.pc.in ${CMAKE_BINARY_DIR}/spybridge.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/spybridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
