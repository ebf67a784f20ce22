# Building for Windows the MSVC way on Linux: clang in its cl-compatible mode,
# lld-link and llvm-rc from LLVM 19 (lld 14 writes export tables with ordinal
# base 0), targeting <arch>-pc-windows-msvc. Included by clang-cl-i686.cmake
# clang-cl-x86_64.cmake and clang-cl-aarch64.cmake, which set _spybridge_arch. Linux has no
# Windows SDK and no Microsoft C run-time: the MinGW-w64 Win32 headers stand
# in for the SDK's (they are the same for every machine; Debian has them for
# x86 and x64 only), nothing is linked by default, and a project names the
# import libraries it links (see SPYBRIDGE_CLANG_CL in the project).
# Programs built here run under Wine, in the project's own prefix.
set(CMAKE_SYSTEM_NAME Windows)
if(_spybridge_arch STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(_cpu_define _AMD64_)
  set(_headers x86_64)
elseif(_spybridge_arch STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR ARM64)
  set(_cpu_define _ARM64_)
  set(_headers x86_64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
  set(_cpu_define _X86_)
  set(_headers i686)
endif()

# LLVM's folder: its one home is cmake/llvm-bin.txt, which the scripts read too.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/llvm-bin.txt _llvm LIMIT_COUNT 1)
# clang picks its cl-compatible driver by the name it runs under.
set(_cl ${CMAKE_BINARY_DIR}/clang-cl)
if(NOT EXISTS ${_cl})
  file(CREATE_LINK ${_llvm}/clang ${_cl} SYMBOLIC)
endif()
set(CMAKE_C_COMPILER ${_cl})
set(CMAKE_CXX_COMPILER ${_cl})
set(CMAKE_C_COMPILER_TARGET ${_spybridge_arch}-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET ${_spybridge_arch}-pc-windows-msvc)
set(CMAKE_LINKER ${_llvm}/lld-link)
set(CMAKE_AR ${_llvm}/llvm-lib)
set(CMAKE_RC_COMPILER ${_llvm}/llvm-rc)
set(CMAKE_MT ${_llvm}/llvm-mt)
set(SPYBRIDGE_LLVM_DLLTOOL ${_llvm}/llvm-dlltool CACHE FILEPATH "")

# The MinGW-w64 headers parse under clang-cl once it claims a GCC version.
# The stack cookie and its check live in the Microsoft C run-time, absent
# here: code that brings none of its own is built without (/GS-).
set(_sdk "/imsvc/usr/${_headers}-w64-mingw32/include /clang:-fgnuc-version=4.2.1 -D${_cpu_define} /GS-")
set(CMAKE_C_FLAGS_INIT "${_sdk}")
set(CMAKE_CXX_FLAGS_INIT "${_sdk}")
# llvm-rc preprocesses with clang, which claims no GCC version there: the
# headers' vadefs.h stops on a machine it does not know without one.
set(CMAKE_RC_FLAGS_INIT "-I/usr/${_headers}-w64-mingw32/include -D__GNUC__=4")
# Nothing is linked by default, and a DLL needs no manifest.
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "/nodefaultlib /manifest:no")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "/nodefaultlib /manifest:no")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
# Without a C run-time no test program links; the compilers are checked by
# compiling only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(SPYBRIDGE_CLANG_CL ON)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
