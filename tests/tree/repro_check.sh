#!/usr/bin/env bash
# The same sources give the same bytes wherever they are built: the files a
# build installs, with their symbol files, against those of the same preset
# built from a copy of the sources in an unrelated folder, byte for byte.
#   repro_check.sh PRESET SOURCE_DIR WORK_DIR BUILD_DIR
set -euo pipefail
preset=$1 src=$2 work=$3 build=$4
rm -rf "$work"
install() { # BUILD PREFIX
  cmake --install "$1" --prefix "$2" >/dev/null
  cmake --install "$1" --prefix "$2" --component symbols >/dev/null
  (cd "$2" && find . -type f | LC_ALL=C sort | xargs sha256sum)
}
install "$build" "$work/here" >"$work.here.sums"
copy=$work/another/place/src
mkdir -p "$copy"
tar -C "$src" --exclude=./build --exclude=./.git --exclude=./dist -cf - . | tar -C "$copy" -xf -
# A copy is no checkout: it is told the commit, as a build from a source
# archive is.
commit=$(sed -n 's/^#define SPYBRIDGE_COMMIT "\(.*\)"$/\1/p' "$build/generated/spybridge_commit.h")
(cd "$copy" && SPYBRIDGE_COMMIT=$commit cmake --preset "$preset" -DSPYBRIDGE_BUILD_TESTS=OFF >/dev/null &&
   cmake --build --preset "$preset" >/dev/null)
install "$copy/build/$preset" "$work/there" >"$work.there.sums"
if ! diff "$work.here.sums" "$work.there.sums"; then
  echo "two builds of $preset differ"; exit 1
fi
echo "reproducible: $(wc -l <"$work.here.sums") installed files identical in two builds of $preset"
