# The CMake package: find_package(spybridge CONFIG) gives spybridge::spybridge.
include(CMakePackageConfigHelpers)
set(SPYBRIDGE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/spybridge)
install(EXPORT spybridgeTargets NAMESPACE spybridge:: DESTINATION ${SPYBRIDGE_CMAKEDIR})
configure_package_config_file(cmake/spybridgeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake INSTALL_DESTINATION ${SPYBRIDGE_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
# The ordinals and names never change within a major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake ${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake
  ${SPYBRIDGE_RUNTIME_LIST} DESTINATION ${SPYBRIDGE_CMAKEDIR})

# pkg-config, the usual way outside CMake for MinGW consumers; relocatable,
# since the tree is unpacked wherever its user likes.
if(MINGW)
  configure_file(cmake/spybridge.pc.in ${CMAKE_BINARY_DIR}/spybridge.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/spybridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
