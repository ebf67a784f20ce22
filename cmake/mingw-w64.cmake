# Cross-compiling for Windows with Debian's MinGW-w64 (posix threads, which
# GoogleTest's std::thread needs), included by i686-w64-mingw32.cmake and
# x86_64-w64-mingw32.cmake, which set _spybridge_triple. Programs built here
# run under Wine, in the project's own headless prefix, through
# scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${_spybridge_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_spybridge_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_spybridge_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_spybridge_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the sysroot: an installed spybridge is found through
# CMAKE_PREFIX_PATH as on Windows.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
