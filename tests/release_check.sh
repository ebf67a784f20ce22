#!/usr/bin/env bash
# The release archive as a user meets it: scripts/release run twice gives
# the same bytes; unpacked into an empty folder its checksums hold, and every
# kind of consumer builds and runs against each of its trees under Wine.
#   release_check.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
first=$(bash scripts/release 2>/dev/null)
cp "$first" build/release/first.zip
second=$(bash scripts/release 2>/dev/null)
cmp "build/release/first.zip" "$second" || { echo "release: two runs gave different archives"; exit 1; }
echo "release: two runs gave the same archive, $(sha256sum <"$second" | cut -c1-16)..."

unpacked=build/release/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && unzip -q "$second")
top=$(cd "$(ls -d "$unpacked"/spybridge-*-windows)" && pwd)
(cd "$top" && sha256sum --quiet -c SHA256SUMS) || { echo "release: SHA256SUMS do not hold"; exit 1; }
echo "release: SHA256SUMS hold for $(wc -l <"$top/SHA256SUMS") files"
for tree in "$top"/x86-* "$top"/x64-*; do
  arch=${tree##*/}
  arch=${arch%%-*}
  echo "release: $(basename "$tree")"
  bash "$src/tests/check_tree.sh" "$tree" "$src" "$arch" "$src/build/release/check/$(basename "$tree")" | sed 's/^/  /'
done
