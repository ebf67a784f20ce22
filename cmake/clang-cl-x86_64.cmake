# 64-bit Windows, the MSVC way (see clang-cl.cmake).
set(_spybridge_arch x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
