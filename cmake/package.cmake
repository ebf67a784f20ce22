# The CMake package: find_package(spybridge CONFIG) gives spybridge::spybridge.
include(CMakePackageConfigHelpers)
set(SPYBRIDGE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/spybridge)
install(EXPORT spybridgeTargets NAMESPACE spybridge:: DESTINATION ${SPYBRIDGE_CMAKEDIR})
configure_package_config_file(cmake/spybridgeConfig.cmake.in
  ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake INSTALL_DESTINATION ${SPYBRIDGE_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
# The ordinals and names never change within a major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/spybridgeConfig.cmake ${CMAKE_BINARY_DIR}/spybridgeConfigVersion.cmake
  DESTINATION ${SPYBRIDGE_CMAKEDIR})
