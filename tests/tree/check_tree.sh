#!/usr/bin/env bash
# Builds every kind of consumer against an installed spybridge tree, as its
# users build theirs, and runs them under Wine against the tree's DLL:
# C99 and C++11 with MinGW, C for the MSVC target linked by lld-link against
# spybridge.lib (each C one also with its own prototypes, no header), and
# find_package projects with MinGW and with clang-cl; a
# find_package of the other bitness must be refused; on MinGW trees a
# find_package project that takes its DLLs from $<TARGET_RUNTIME_DLLS> alone,
# and a program built with pkg-config's flags.
#   check_tree.sh TREE SOURCE_DIR x86|x64 WORK_DIR
set -euo pipefail
tree=$1 src=$2 arch=$3 work=$4
if [ "$arch" = x64 ]; then
  triple=x86_64 lldmachine=x64 cpu=_AMD64_ other=i686
else
  triple=i686 lldmachine=x86 cpu=_X86_ other=x86_64
fi
llvm=$(cat "$src/cmake/llvm-bin.txt")
rm -rf "$work"
mkdir -p "$work"

cc=$triple-w64-mingw32-gcc-posix cxx=$triple-w64-mingw32-g++-posix
strict=(-Wall -Wextra -pedantic -Werror)
consumer=$src/tests/tree/consumers/consumer.c
# A tree built the MSVC way has spybridge.lib alone, which MinGW's ld reads.
implib=$tree/lib/libspybridge.dll.a
[ -f "$implib" ] || implib=$tree/lib/spybridge.lib

$cc -std=c99 "${strict[@]}" -I"$tree/include" "$consumer" "$implib" -static -o "$work/c99_consumer.exe"
$cc -std=c99 "${strict[@]}" -DCONSUMER_OWN_PROTOTYPES "$consumer" "$implib" -static -o "$work/own_prototypes_consumer.exe"
$cxx -std=c++11 "${strict[@]}" -x c++ -I"$tree/include" "$consumer" -x none "$implib" -static -o "$work/cxx11_consumer.exe"
$cxx -std=c++17 "${strict[@]}" -fsyntax-only -x c++ -I"$tree/include" "$consumer"

# As an MSVC user links: COFF objects for the MSVC target and lld-link
# against spybridge.lib, with no C run-time. Linux has no Windows SDK, so the
# MinGW-w64 Win32 headers stand in for it (-fgnuc-version lets them parse).
$llvm/clang --target=$triple-pc-windows-msvc -fgnuc-version=4.2.1 -D$cpu -DCONSUMER_NO_CRT -std=c99 "${strict[@]}" \
  -Wno-gnu-zero-variadic-macro-arguments -Wno-language-extension-token \
  -isystem /usr/$triple-w64-mingw32/include -I"$tree/include" -c "$consumer" -o "$work/msvc_consumer.obj"
bash "$src/tests/tree/consumers/syslibs.sh" "$arch" "$work"
$llvm/clang --target=$triple-pc-windows-msvc -fgnuc-version=4.2.1 -D$cpu -DCONSUMER_NO_CRT -DCONSUMER_OWN_PROTOTYPES \
  -std=c99 "${strict[@]}" -Wno-gnu-zero-variadic-macro-arguments -Wno-language-extension-token \
  -isystem /usr/$triple-w64-mingw32/include -c "$consumer" -o "$work/msvc_own_prototypes_consumer.obj"
for c in msvc_consumer msvc_own_prototypes_consumer; do
  $llvm/lld-link /nologo /nodefaultlib /entry:consumerEntry /subsystem:console /machine:$lldmachine \
    /out:"$work/$c.exe" "$work/$c.obj" "$tree/lib/spybridge.lib" "$work/kernel32.lib" "$work/user32.lib"
done

cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triple-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$tree" >/dev/null
cmake --build "$work/cmake" >/dev/null

if [ -f "$tree/lib/pkgconfig/spybridge.pc" ]; then
  # Only the tree's own .pc file, none of the host's.
  flags=$(PKG_CONFIG_LIBDIR="$tree/lib/pkgconfig" pkg-config --cflags --libs spybridge)
  $cc -std=c99 "${strict[@]}" "$consumer" $flags -static -o "$work/pkgconfig_consumer.exe"
  echo "pkgconfig_consumer.exe: built with $flags" | sed "s|$tree|<tree>|g"

  # Run with nothing but what $<TARGET_RUNTIME_DLLS> copied beside it.
  cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake-dlls" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triple-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$tree" \
    -DCONSUMER_COPY_RUNTIME_DLLS=ON >/dev/null
  cmake --build "$work/cmake-dlls" >/dev/null
fi

# A consumer of the other bitness is refused by the package's version file,
# in CMake's own words, rather than linked against the wrong DLL.
if cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake-other" -DCMAKE_PREFIX_PATH="$tree" \
     -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$other-w64-mingw32.cmake" >"$work/cmake-other.log" 2>&1; then
  echo "a $other consumer was given the $arch package"; exit 1
fi
grep -q "but not accepted" "$work/cmake-other.log" || { cat "$work/cmake-other.log"; exit 1; }
echo "cmake_consumer of the other bitness: refused by the package"

# The same package from an MSVC-style toolchain: clang-cl and lld-link must be
# handed spybridge.lib, never the MinGW import library.
cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake-msvc" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/clang-cl-$triple.cmake" -DCMAKE_PREFIX_PATH="$tree" \
  -DCONSUMER_NO_CRT=ON -DCONSUMER_SYSTEM_LIBS="$work/kernel32.lib;$work/user32.lib" >/dev/null
cmake --build "$work/cmake-msvc" -v >"$work/cmake-msvc.log" 2>&1 || { cat "$work/cmake-msvc.log"; exit 1; }
grep -q "$tree/lib/spybridge.lib" "$work/cmake-msvc.log" || { echo "clang-cl consumer did not link spybridge.lib:"; grep -i lld-link "$work/cmake-msvc.log"; exit 1; }
! grep -q "libspybridge.dll.a" "$work/cmake-msvc.log" || { echo "clang-cl consumer was given libspybridge.dll.a"; exit 1; }
echo "cmake_msvc_consumer.exe: linked spybridge.lib"

# WINEPATH puts the tree's bin/ on the DLL search path, as PATH would.
export WINEPATH="$(WINEDEBUG=-all "$src/scripts/wine-run" winepath -w "$tree/bin" 2>/dev/null | tr -d '\r')"
pkgconfig=
[ -f "$work/pkgconfig_consumer.exe" ] && pkgconfig=pkgconfig_consumer.exe
for exe in c99_consumer.exe own_prototypes_consumer.exe cxx11_consumer.exe msvc_consumer.exe \
           msvc_own_prototypes_consumer.exe cmake/cmake_consumer.exe cmake-msvc/cmake_consumer.exe $pkgconfig; do
  out=$("$src/scripts/wine-run" "$work/$exe" | tr -d '\r') || { echo "$exe failed: exit $?: $out"; exit 1; }
  [ "$out" = "consumer ok" ] || { echo "$exe said: $out"; exit 1; }
  echo "$exe: consumer ok"
done

# Run with no WINEPATH: only what $<TARGET_RUNTIME_DLLS> copied beside it.
if [ -f "$work/cmake-dlls/cmake_consumer.exe" ]; then
  out=$(env -u WINEPATH "$src/scripts/wine-run" "$work/cmake-dlls/cmake_consumer.exe" | tr -d '\r') ||
    { echo "the TARGET_RUNTIME_DLLS consumer failed: exit $?"; ls "$work/cmake-dlls"; exit 1; }
  [ "$out" = "consumer ok" ] || { echo "the TARGET_RUNTIME_DLLS consumer said: $out"; exit 1; }
  echo "cmake-dlls/cmake_consumer.exe: consumer ok with $(cd "$work/cmake-dlls" && ls *.dll | tr '\n' ' ')"
fi
