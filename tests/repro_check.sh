#!/usr/bin/env bash
# Builds the sources twice from copies in two unrelated folders, with the
# preset's toolchain and run-time, installs both, with their symbol files,
# and compares every installed file byte for byte.
#   repro_check.sh PRESET SOURCE_DIR WORK_DIR
set -euo pipefail
preset=$1 src=$2 work=$3
rm -rf "$work"
trees=("$work/a/spybridge" "$work/another/place/src")
for t in "${trees[@]}"; do
  mkdir -p "$t"
  tar -C "$src" --exclude=./build --exclude=./.git --exclude=./dist -cf - . | tar -C "$t" -xf -
  (cd "$t" && cmake --preset "$preset" -DSPYBRIDGE_BUILD_TESTS=OFF >/dev/null &&
     cmake --build --preset "$preset" >/dev/null &&
     cmake --install "build/$preset" --prefix "$t/../installed" >/dev/null &&
     cmake --install "build/$preset" --prefix "$t/../installed" --component symbols >/dev/null)
  (cd "$t/../installed" && find . -type f | LC_ALL=C sort | xargs sha256sum) >"$t/../sums"
done
if ! diff "${trees[0]}/../sums" "${trees[1]}/../sums"; then
  echo "two builds of $preset differ"; exit 1
fi
echo "reproducible: $(wc -l <"${trees[0]}/../sums") installed files identical in two builds of $preset"
