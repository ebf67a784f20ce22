# 64-bit Windows on ARM, the MSVC way (see clang-cl.cmake).
set(_spybridge_arch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
