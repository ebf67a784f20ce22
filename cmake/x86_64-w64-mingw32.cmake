# 64-bit Windows with MinGW-w64 (see mingw-w64.cmake).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_spybridge_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
