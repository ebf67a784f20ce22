#!/usr/bin/env bash
# Installs a build into a fresh folder, checks that it holds exactly what an
# SDK should, builds every kind of consumer against it (check_tree.sh), and
# runs the DLL's own tests against the installed DLL.
#   install_check.sh BUILD_DIR SOURCE_DIR static|shared x86|x64|arm64 mingw|clang-cl [TEST_BIN]
# An ARM64 tree is checked by its own programs under arm64 Wine instead
# (arm64_check.sh): exit 77 where this machine cannot run them.
set -euo pipefail
build=$1 src=$2 runtime=$3 arch=$4 flavour=$5 testbin=${6:-}
stage=$build/install-check/prefix
rm -rf "$build/install-check"
cmake --install "$build" --prefix "$stage" >/dev/null

expected="bin/spybridge.dll
include/spybridge.h
lib/cmake/spybridge/spybridgeConfig.cmake
lib/cmake/spybridge/spybridgeConfigVersion.cmake
lib/cmake/spybridge/spybridgeRuntime.cmake
lib/cmake/spybridge/spybridgeTargets-release.cmake
lib/cmake/spybridge/spybridgeTargets.cmake
lib/spybridge.lib
share/doc/spybridge/THIRD-PARTY-NOTICES.txt"
# MinGW builds add their import library and the inspect tool, and the shared
# x86 one the toolchain's run-time DLLs that spybridge.dll imports (the x64
# one imports none); a clang-cl build takes its C run-time from the system's
# msvcrt.dll.
if [ "$flavour" = mingw ]; then
  expected="$expected
bin/spybridge-inspect.exe
lib/libspybridge.dll.a
lib/pkgconfig/spybridge.pc
share/spybridge/inspect-report.schema.json"
  if [ "$runtime" = shared ] && [ "$arch" = x86 ]; then
    expected="$expected
bin/libgcc_s_dw2-1.dll
bin/libwinpthread-1.dll"
  fi
fi
actual=$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
expected=$(printf '%s\n' "$expected" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "install layout differs:"; diff <(echo "$expected") <(echo "$actual") || true; exit 1
fi
echo "install layout: exactly the SDK's files"
# What the tree's DLL imports and ships beside it, against docs/deploying.md,
# under the name the release gives the tree (the build folder is the preset's).
tree=$("$src/scripts/builds" preset tree | awk -v p="$(basename "$build")" '$1 == p { print $2 }')
/usr/bin/python3 "$src/tests/library/docs_check.py" imports "$src/docs/deploying.md" "$tree" "$stage/bin"
# The schema installed is the one the tool's reports are checked against.
if [ "$flavour" = mingw ]; then
  cmp "$stage/share/spybridge/inspect-report.schema.json" "$src/tools/inspect/inspect-report.schema.json"
fi

# Every image's mitigations (on clang-cl images Control Flow Guard in full
# and stack cookies too), and the size of a DLL that carries no run-time
# inside (the static build's and every clang-cl one) with its symbol
# reference.
limit=(--floor "$src/cmake/windows-floor.json")
[ "$runtime" = static ] || [ "$flavour" = clang-cl ] && limit+=(--dll-limit 17408)
[ "$flavour" = clang-cl ] && limit+=(--cfg --gs)
/usr/bin/python3 "$src/tests/tree/pe_check.py" "${limit[@]}" "$stage" | sed 's/^/hardened: /'

if [ "$arch" = arm64 ]; then
  exec bash "$src/tests/tree/arm64_check.sh" "$stage" "$src" "$build/install-check/work"
fi
bash "$src/tests/tree/check_tree.sh" "$stage" "$src" "$arch" "$build/install-check/work"

# The DLL's own tests, run against the installed copy rather than the build's.
# Judged by their summary: under Wine a 64-bit program that crashes can
# still exit 0.
export SPYBRIDGE_DLL="$(WINEDEBUG=-all "$src/scripts/wine-run" winepath -w "$stage/bin/spybridge.dll" 2>/dev/null | tr -d '\r')"
# What the DLL file itself must be (imports, version resource) is checked on
# MinGW builds; a clang-cl build's imports are its own (see its tests).
runs=("sharedmem_test" "spywindow_test")
[ "$flavour" = mingw ] && runs+=("sdk_test --gtest_filter=Dll.*")
for run in "${runs[@]}"; do
  t=${run%% *}
  args=${run#"$t"}
  # Bounded, so that a program that hangs is named with what it printed,
  # well within the check's own time.
  out=$(timeout 240 "$src/scripts/wine-run" "$testbin/$t.exe" --gtest_brief=1 $args | tr -d '\r') || true
  summary=$(printf '%s\n' "$out" | grep -E '^\[  PASSED  \] [0-9]+ tests?\.' || true)
  if [ -z "$summary" ] || printf '%s\n' "$out" | grep -q '^\[  FAILED  \]'; then
    printf '%s\n' "$out"; echo "$t failed against the installed DLL"; exit 1
  fi
  echo "$t on the installed DLL: $summary"
done
