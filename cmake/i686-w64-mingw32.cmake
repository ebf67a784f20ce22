# 32-bit Windows with MinGW-w64 (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(_spybridge_triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
