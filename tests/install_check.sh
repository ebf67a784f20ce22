#!/usr/bin/env bash
# Installs a build into a fresh folder, checks that it holds exactly what an
# SDK should, builds every kind of consumer against it, and runs them, and
# the DLL's own tests, against the installed DLL.
#   install_check.sh BUILD_DIR SOURCE_DIR static|shared x86|x64
set -euo pipefail
build=$1 src=$2 runtime=$3 arch=$4
if [ "$arch" = x64 ]; then
  triple=x86_64 machine=i386:x86-64 lldmachine=x64 cpu=_AMD64_ libgcc=libgcc_s_seh-1.dll other=i686
else
  triple=i686 machine=i386 lldmachine=x86 cpu=_X86_ libgcc=libgcc_s_dw2-1.dll other=x86_64
fi
llvm=/usr/lib/llvm-19/bin
stage=$build/install-check/prefix work=$build/install-check/work
rm -rf "$build/install-check"
mkdir -p "$work"
cmake --install "$build" --prefix "$stage" >/dev/null

expected="bin/spybridge-inspect.exe
bin/spybridge.dll
include/spybridge.h
lib/cmake/spybridge/spybridgeConfig.cmake
lib/cmake/spybridge/spybridgeConfigVersion.cmake
lib/cmake/spybridge/spybridgeTargets-release.cmake
lib/cmake/spybridge/spybridgeTargets.cmake
lib/libspybridge.dll.a
lib/spybridge.lib"
[ "$runtime" = shared ] && expected="bin/$libgcc
bin/libwinpthread-1.dll
$expected"
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "install layout differs:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
echo "install layout: exactly the SDK's files"

cc=$triple-w64-mingw32-gcc-posix cxx=$triple-w64-mingw32-g++-posix
strict=(-Wall -Wextra -pedantic -Werror)
consumer=$src/tests/consumers/consumer.c

$cc -std=c99 "${strict[@]}" -I"$stage/include" "$consumer" -L"$stage/lib" -lspybridge -static -o "$work/c99_consumer.exe"
$cxx -std=c++11 "${strict[@]}" -x c++ -I"$stage/include" "$consumer" -L"$stage/lib" -lspybridge -static -o "$work/cxx11_consumer.exe"
$cxx -std=c++17 "${strict[@]}" -fsyntax-only -x c++ -I"$stage/include" "$consumer"

# As an MSVC user links: COFF objects for the MSVC target and lld-link
# against spybridge.lib, with no C run-time. Linux has no Windows SDK, so the
# MinGW-w64 Win32 headers stand in for it (-fgnuc-version lets them parse).
$llvm/clang --target=$triple-pc-windows-msvc -fgnuc-version=4.2.1 -D$cpu -DCONSUMER_NO_CRT -std=c99 "${strict[@]}" \
  -Wno-gnu-zero-variadic-macro-arguments -Wno-language-extension-token \
  -isystem /usr/$triple-w64-mingw32/include -I"$stage/include" -c "$consumer" -o "$work/msvc_consumer.obj"
# The .def files name the 32-bit stdcall decorations, which x64 does not have.
for lib in kernel32 user32; do
  if [ "$arch" = x64 ]; then sed 's/@[0-9]*$//' "$src/tests/consumers/$lib.def"; else cat "$src/tests/consumers/$lib.def"; fi >"$work/$lib.def"
  $llvm/llvm-dlltool -m $machine -k -d "$work/$lib.def" -l "$work/$lib.lib"
done
$llvm/lld-link /nologo /nodefaultlib /entry:consumerEntry /subsystem:console /machine:$lldmachine \
  /out:"$work/msvc_consumer.exe" "$work/msvc_consumer.obj" \
  "$stage/lib/spybridge.lib" "$work/kernel32.lib" "$work/user32.lib"

cmake -S "$src/tests/consumers/cmake" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$triple-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/cmake" >/dev/null

# A consumer of the other bitness is refused by the package's version file,
# in CMake's own words, rather than linked against the wrong DLL.
if cmake -S "$src/tests/consumers/cmake" -B "$work/cmake-other" -DCMAKE_PREFIX_PATH="$stage" \
     -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$other-w64-mingw32.cmake" >"$work/cmake-other.log" 2>&1; then
  echo "a $other consumer was given the $arch package"; exit 1
fi
grep -q "but not accepted" "$work/cmake-other.log" || { cat "$work/cmake-other.log"; exit 1; }
echo "cmake_consumer of the other bitness: refused by the package"

# The same package from an MSVC-style toolchain: clang-cl and lld-link must be
# handed spybridge.lib, never the MinGW import library.
cmake -S "$src/tests/consumers/cmake" -B "$work/cmake-msvc" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/clang-cl-$triple.cmake" -DCMAKE_PREFIX_PATH="$stage" \
  -DCONSUMER_NO_CRT=ON -DCONSUMER_SYSTEM_LIBS="$work/kernel32.lib;$work/user32.lib" >/dev/null
cmake --build "$work/cmake-msvc" -v >"$work/cmake-msvc.log" 2>&1 || { cat "$work/cmake-msvc.log"; exit 1; }
grep -q "$stage/lib/spybridge.lib" "$work/cmake-msvc.log" || { echo "clang-cl consumer did not link spybridge.lib:"; grep -i lld-link "$work/cmake-msvc.log"; exit 1; }
! grep -q "libspybridge.dll.a" "$work/cmake-msvc.log" || { echo "clang-cl consumer was given libspybridge.dll.a"; exit 1; }
echo "cmake_msvc_consumer.exe: linked spybridge.lib"

# WINEPATH puts the installed bin/ on the DLL search path, as PATH would.
export WINEPATH="$(WINEDEBUG=-all "$src/scripts/wine-run" winepath -w "$stage/bin" 2>/dev/null | tr -d '\r')"
for exe in c99_consumer.exe cxx11_consumer.exe msvc_consumer.exe cmake/cmake_consumer.exe \
           cmake-msvc/cmake_consumer.exe; do
  out=$("$src/scripts/wine-run" "$work/$exe" | tr -d '\r') || { echo "$exe failed: exit $?"; exit 1; }
  [ "$out" = "consumer ok" ] || { echo "$exe said: $out"; exit 1; }
  echo "$exe: consumer ok"
done

# The DLL's own tests, run against the installed copy rather than the build's.
# Judged by their summary: under Wine a 64-bit program that crashes can
# still exit 0.
export SPYBRIDGE_DLL="$(WINEDEBUG=-all "$src/scripts/wine-run" winepath -w "$stage/bin/spybridge.dll" 2>/dev/null | tr -d '\r')"
for t in sharedmem_test spywindow_test sdk_test; do
  out=$("$src/scripts/wine-run" "$build/bin/$t.exe" --gtest_brief=1 | tr -d '\r') || true
  summary=$(printf '%s\n' "$out" | grep -E '^\[  PASSED  \] [0-9]+ tests?\.' || true)
  if [ -z "$summary" ] || printf '%s\n' "$out" | grep -q '^\[  FAILED  \]'; then
    printf '%s\n' "$out"; echo "$t failed against the installed DLL"; exit 1
  fi
  echo "$t on the installed DLL: $summary"
done
