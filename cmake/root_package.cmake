# Writes the release archive's root package (see spybridgeRootConfig.cmake)
# into DIR: its config and a version file that accepts either bitness, since
# the tree it picks is of the consumer's own.
#   cmake -DDIR=... -DVERSION=... -P cmake/root_package.cmake
include(CMakePackageConfigHelpers)
configure_file(${CMAKE_CURRENT_LIST_DIR}/spybridgeRootConfig.cmake ${DIR}/spybridgeConfig.cmake COPYONLY)
write_basic_package_version_file(${DIR}/spybridgeConfigVersion.cmake VERSION ${VERSION}
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
