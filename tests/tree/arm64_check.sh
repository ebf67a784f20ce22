#!/usr/bin/env bash
# The checks of an installed ARM64 tree: the ARM64 test programs
# (tests/library/arm64_test.c) and the C consumer, built with clang-cl and lld-link
# against the tree's spybridge.lib as an MSVC user builds them, a
# find_package project for ARM64 given that import library and an x64 one
# refused the tree; then the programs run under arm64 Wine against the
# tree's DLL (scripts/arm64-wine). Debian has no MinGW-w64 for ARM64, so the
# GoogleTest programs cannot be built for it. Exits 77 (skipped), saying why,
# where this machine cannot run arm64 Wine.
#   arm64_check.sh TREE SOURCE_DIR WORK_DIR
set -euo pipefail
tree=$1 src=$2 work=$3
llvm=$(cat "$src/cmake/llvm-bin.txt")
rm -rf "$work"
mkdir -p "$work"
# The MinGW-w64 Win32 headers stand in for the SDK's; they are the same for
# every machine. An absolute source path could read as an option to
# clang-cl (/w...), hence the "--".
cl=("$llvm/clang" --driver-mode=cl --target=aarch64-pc-windows-msvc /nologo /c /Od /W4 /WX /GS-
    /imsvc /usr/x86_64-w64-mingw32/include /clang:-fgnuc-version=4.2.1 -D_ARM64_ -I"$tree/include" -I"$src/testprogs")
link=("$llvm/lld-link" /nologo /nodefaultlib /subsystem:console /machine:arm64)
bash "$src/tests/tree/consumers/syslibs.sh" arm64 "$work"
sys=("$work/kernel32.lib" "$work/user32.lib")
"${cl[@]}" /Fo"$work/arm64_test.obj" -- "$src/tests/library/arm64_test.c"
"${cl[@]}" -DARM64_TEST_AT_RUN_TIME /Fo"$work/arm64_load_test.obj" -- "$src/tests/library/arm64_test.c"
"${cl[@]}" -DCONSUMER_NO_CRT /Fo"$work/consumer.obj" -- "$src/tests/tree/consumers/consumer.c"
"${link[@]}" /entry:testEntry /out:"$work/arm64_test.exe" "$work/arm64_test.obj" "$tree/lib/spybridge.lib" "${sys[@]}"
"${link[@]}" /entry:testEntry /out:"$work/arm64_load_test.exe" "$work/arm64_load_test.obj" "${sys[@]}"
"${link[@]}" /entry:consumerEntry /out:"$work/msvc_consumer.exe" "$work/consumer.obj" "$tree/lib/spybridge.lib" "${sys[@]}"

# The package, for an ARM64 consumer and an x64 one (same pointer size).
cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake-msvc" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/clang-cl-aarch64.cmake" -DCMAKE_PREFIX_PATH="$tree" \
  -DCONSUMER_NO_CRT=ON -DCONSUMER_SYSTEM_LIBS="$work/kernel32.lib;$work/user32.lib" >/dev/null
cmake --build "$work/cmake-msvc" -v >"$work/cmake-msvc.log" 2>&1 || { cat "$work/cmake-msvc.log"; exit 1; }
grep -q "$tree/lib/spybridge.lib" "$work/cmake-msvc.log" || { echo "the ARM64 consumer did not link spybridge.lib"; exit 1; }
echo "cmake_msvc_consumer.exe (ARM64): linked spybridge.lib"
if cmake -S "$src/tests/tree/consumers/cmake" -B "$work/cmake-x64" -DCMAKE_PREFIX_PATH="$tree" \
     -DCMAKE_TOOLCHAIN_FILE="$src/cmake/x86_64-w64-mingw32.cmake" >"$work/cmake-x64.log" 2>&1; then
  echo "an x64 consumer was given the ARM64 package"; exit 1
fi
grep -q "ARM64" "$work/cmake-x64.log" || { cat "$work/cmake-x64.log"; exit 1; }
echo "cmake_consumer for x64: refused by the ARM64 package"

# WINEPATH puts the tree's bin/ on the DLL search path, as PATH would. Each
# program is judged by its own last line: a crash under Wine can still end 0.
winbin="Z:${tree//\//\\}\\bin"
out=$(bash "$src/scripts/arm64-wine" "
export WINEPATH='$winbin'
cd '$work'
for exe in arm64_test.exe arm64_load_test.exe msvc_consumer.exe cmake-msvc/cmake_consumer.exe; do
  wine \"\$exe\" </dev/null 2>&1 | tr -d '\r' || echo \"\$exe: exit \$?\"
done" "$tree" "$work") || rc=$?
printf '%s\n' "$out"
[ "${rc:-0}" = 77 ] && exit 77
for want in "arm64_test.exe: [0-9]+ checks passed" "arm64_load_test.exe: [0-9]+ checks passed"; do
  [ "$(printf '%s\n' "$out" | grep -cE "^$want\$")" = 1 ] || { echo "no '$want' from arm64 Wine"; exit 1; }
done
[ "$(printf '%s\n' "$out" | grep -cx 'consumer ok')" = 2 ] || { echo "the consumers did not both say 'consumer ok'"; exit 1; }
! printf '%s\n' "$out" | grep -qE '^FAILED|: exit ' || exit 1
echo "arm64: every program passed under arm64 Wine"
