#!/usr/bin/env bash
# The release as a user meets it: scripts/release run twice, the second time
# in another time zone and language, gives the same archives and bill of
# materials, byte for byte; unpacked into an empty
# folder, the checksums hold, every image has its mitigations and its
# symbols, the notices and the SBOM account for every third-party part, the
# NuGet package installs with two NuGet clients and its targets pick each
# platform's DLL, and
# every kind of consumer builds and runs against each tree under Wine, also
# from the archive's root alone, which picks each consumer's tree. Its
# releases go to build/release/dist, never to the user's dist/.
#   release_check.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
rel=build/release
# The project's headless prefix (made where it is new) and a server that
# outlives each program.
bash scripts/wine-start 30
export SPYBRIDGE_DIST=$src/$rel/dist
mkdir -p "$rel"
out=$(bash scripts/release 2>"$rel.log") || { cat "$rel.log"; echo "release: scripts/release failed"; exit 1; }
! grep -n "CMake Warning" "$rel.log" || { echo "release: CMake warned"; exit 1; }
mapfile -t first <<<"$out"
rm -rf "$rel/first" && mkdir -p "$rel/first" && cp "${first[@]}" "$rel/first/"
# The second in another time zone and language: neither may change a byte.
# And with no network where a network namespace can be made (as root): the
# release downloads nothing.
nonet=() offline=
if unshare -n true 2>/dev/null; then nonet=(unshare -n) offline=", the second with no network"; fi
mapfile -t second < <(env -u LC_ALL TZ=America/New_York LANG=de_DE.UTF-8 "${nonet[@]}" bash scripts/release 2>/dev/null)
[ ${#second[@]} = 5 ] || { echo "release: the second run failed"; exit 1; }
for f in "${second[@]}"; do
  cmp "$rel/first/$(basename "$f")" "$f" || { echo "release: two runs gave different $(basename "$f")"; exit 1; }
done
# Each step runs alone on what the one before it left: taken up again at the
# staging, one step at a time, the release gives the same files once more.
for step in stage sign symbols nuget pack sbom; do
  bash "scripts/release-steps/$step" 2>"$rel.log" || { cat "$rel.log"; echo "release: the step $step failed alone"; exit 1; }
done
mapfile -t third < <(bash scripts/release-steps/sums 2>/dev/null)
[ "${third[*]}" = "${second[*]}" ] || { echo "release: the sums step alone printed ${third[*]}"; exit 1; }
for f in "${third[@]}"; do
  cmp "$rel/first/$(basename "$f")" "$f" || { echo "release: the steps run alone gave a different $(basename "$f")"; exit 1; }
done
# Each step alone, on what a publisher gives it: a relative SPYBRIDGE_DIST
# is taken from the checkout's root, as dist/ is; sums with no bill of
# materials beside the archives names the step to run and writes nothing;
# a step that does not exist is no step whose tools are all there.
reldist=$rel/relative-dist
rm -rf "$reldist"
SPYBRIDGE_DIST=$reldist bash scripts/release-steps/pack 2>"$rel.log" ||
  { cat "$rel.log"; echo "release: pack alone into a relative SPYBRIDGE_DIST failed"; exit 1; }
cmp "$reldist/$(basename "${second[0]}")" "${second[0]}" ||
  { echo "release: pack alone into a relative SPYBRIDGE_DIST gave another archive"; exit 1; }
rc=0
msg=$(SPYBRIDGE_DIST=$src/$reldist bash scripts/release-steps/sums 2>&1 >/dev/null) || rc=$?
[ $rc != 0 ] && grep -q "spdx.json is missing: run scripts/release-steps/sbom first" <<<"$msg" &&
  ! ls "$reldist" | grep -q SHA256SUMS ||
  { echo "release: sums alone with no bill of materials: expected a refusal naming the sbom step, got: $msg"; exit 1; }
# A staged tree left empty (by a stage that failed) is no input: sign names
# the step to run, as it does for a missing one.
stage=$rel/spybridge-$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)-windows
mv "$stage" "$stage.kept" && mkdir "$stage"
rc=0
msg=$(bash scripts/release-steps/sign 2>&1) || rc=$?
rmdir "$stage" && mv "$stage.kept" "$stage"
[ $rc != 0 ] && grep -q "is empty: run scripts/release-steps/stage first" <<<"$msg" ||
  { echo "release: sign on an empty staged tree: expected a refusal naming the stage step, got: $msg"; exit 1; }
rc=0
msg=$(bash scripts/release-steps/tools-check sgin 2>&1) || rc=$?
[ $rc != 0 ] && grep -q "no step sgin" <<<"$msg" ||
  { echo "release: tools-check of a misspelt step: expected a refusal, got: $msg"; exit 1; }
rm -rf "$reldist"
# Nothing in an entry says who built the archive or when but the commit's
# time: no owner's uid and gid, no extra times, which differ between
# builders and runs.
for f in "${second[0]}" "${second[1]}" "${second[3]}"; do
  /usr/bin/python3 - "$f" <<'PY' || { echo "release: $(basename "$f") names its builder"; exit 1; }
import sys, zipfile
extra = [i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist() if i.extra]
if extra:
    sys.exit("entries with extra fields (an owner, extra times): " + ", ".join(extra[:5]))
PY
done
echo "release: alone, pack writes into a relative SPYBRIDGE_DIST, sums refuses without the bill of materials, tools-check refuses a misspelt step; no archive entry names its builder"
echo "release: two runs, in UTC and in New York's zone and German$offline, gave the same archive, symbols, SBOM, NuGet package and checksums, as did its steps run one by one, $(sha256sum <"${second[0]}" | cut -c1-16)..."
# Every file it wrote, and only those, is listed in the checksum file beside them.
[ "$(cut -c67- "${second[4]}")" = "$(for f in "${second[@]:0:4}"; do basename "$f"; done)" ] &&
  (cd "$(dirname "${second[4]}")" && sha256sum --quiet -c "$(basename "${second[4]}")") ||
  { echo "release: $(basename "${second[4]}") does not hold for exactly the files the release wrote"; exit 1; }

unpacked=$rel/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
(cd "$unpacked" && unzip -q "${second[0]}" && unzip -q "${second[1]}")
top=$(cd "$(ls -d "$unpacked"/spybridge-*-windows)" && pwd)
symbols=$(cd "$(ls -d "$unpacked"/spybridge-*-symbols)" && pwd)
(cd "$top" && sha256sum --quiet -c SHA256SUMS) || { echo "release: SHA256SUMS do not hold"; exit 1; }
# And they name every file of the archive but themselves: sha256sum -c
# checks only the lines there are.
diff <(cut -c67- "$top/SHA256SUMS" | LC_ALL=C sort) \
     <(cd "$top" && find . -type f ! -path ./SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort) ||
  { echo "release: SHA256SUMS do not list exactly the archive's files"; exit 1; }
echo "release: SHA256SUMS hold for $(wc -l <"$top/SHA256SUMS") files"
# What the usage promises at the archive's root, by name.
version=$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)
for f in README.md CHANGELOG.md THIRD-PARTY-NOTICES.txt SHA256SUMS spybridgeConfig.cmake "nuget/spybridge.$version.nupkg"; do
  [ -f "$top/$f" ] || { echo "release: the archive has no $f"; exit 1; }
done
cmp "$top/README.md" README.md && cmp "$top/CHANGELOG.md" CHANGELOG.md && diff -r "$top/docs" docs >/dev/null ||
  { echo "release: the archive's README.md, CHANGELOG.md or docs/ is not the sources'"; exit 1; }
echo "release: the archive holds the README, the CHANGELOG, docs/, the notices, SHA256SUMS, the root package and the NuGet package"
# What its text links to is in it: checked in the unzipped archive itself,
# and refused in a copy of its text that lacks a page the README links to.
out=$(/usr/bin/python3 "$src/tests/scripts/link_check.py" "$top") || { printf '%s\n' "$out"; exit 1; }
[[ $out == *" under $top resolve" ]] || { echo "release: the link check did not read the archive: $out"; exit 1; }
lacking=$(mktemp -d)
cp -r "$top/README.md" "$top/CHANGELOG.md" "$top/docs" "$lacking/"
rm "$lacking/docs/inspect.md"
if refused=$(/usr/bin/python3 "$src/tests/scripts/link_check.py" "$lacking") ||
   ! grep -q "README.md: docs/inspect.md names no file" <<<"$refused"; then
  rm -rf "$lacking"
  echo "release: the link check passed an archive without docs/inspect.md: $refused"
  exit 1
fi
rm -rf "$lacking"
echo "release: in the unzipped archive, ${out#links: }, and one without a linked page is refused"
/usr/bin/python3 "$src/tests/tree/pe_check.py" --floor "$src/cmake/windows-floor.json" --dll-limit 17408 $(ls -d "$top"/*/ | grep -v -- '-clang-cl/$') |
  sed 's/^/hardened: /'
/usr/bin/python3 "$src/tests/tree/pe_check.py" --floor "$src/cmake/windows-floor.json" --cfg --gs --dll-limit 17408 "$top"/*-clang-cl | sed 's/^/hardened: /'
/usr/bin/python3 "$src/tests/release/symbols_check.py" "$top" "$symbols"
# The sizes the documents state, against the trees: the MinGW ones only
# where the toolchain is the one they were measured with (GCC 12).
gcc=$(i686-w64-mingw32-gcc-posix -dumpversion)
rows=$(awk '/<!-- figures: spybridge.dll bytes -->/ { on = 1; next } on && /^\| `/ { print } on && !/^\|/ { exit }' \
       docs/performance.md)
[ -n "$rows" ] || { echo "release: docs/performance.md states no sizes"; exit 1; }
while IFS='|' read -r _ tree bytes _; do
  tree=$(tr -d ' `' <<<"$tree") bytes=$(tr -d ' ,' <<<"$bytes")
  case $tree in *-clang-cl) ;; *) [ "${gcc%%[.-]*}" = 12 ] || continue ;; esac
  has=$(stat -c %s "$top/$tree/bin/spybridge.dll")
  [ "$has" = "$bytes" ] || { echo "release: docs/performance.md gives $tree's DLL $bytes bytes; it has $has"; exit 1; }
done <<<"$rows"
echo "release: the DLL sizes docs/performance.md states are the trees' (MinGW's with GCC $gcc$([ "${gcc%%[.-]*}" = 12 ] || echo ': not compared'))"
# The tree docs/building.md lists: each entry there, and nothing else
# (bin/ may hold the run-time DLLs the shared build imports).
listed=$(awk '/<!-- listing: a MinGW tree -->/ { on = 1; next } on && /^```/ { if (inside) exit; inside = 1; next }
              inside { print $1 }' docs/building.md)
for tree in $(scripts/builds --where toolchain=mingw --where machine=x86 tree); do
  for entry in $listed; do
    [ -e "$top/$tree/$entry" ] || { echo "release: docs/building.md lists $entry, which $tree lacks"; exit 1; }
  done
  while IFS= read -r f; do
    covered=
    for entry in $listed; do
      case $f in "$entry" | "$entry"*) [[ $entry == */ || $f == "$entry" ]] && covered=1 ;; esac
    done
    [ -n "$covered" ] || [[ $f == bin/*.dll ]] || { echo "release: $tree holds $f, which docs/building.md does not list"; exit 1; }
  done < <(cd "$top/$tree" && find . -type f | sed 's|^\./||')
done
echo "release: the MinGW trees hold what docs/building.md lists"
cmp "${second[3]}" "$top/nuget/$(basename "${second[3]}")" ||
  { echo "release: the NuGet package beside the archive is not the one in it"; exit 1; }
bash "$src/tests/release/nuget_check.sh" "${second[3]}" "$top" "$src" "$src/$rel/check/nuget"
declare -A presets=()
while read -r tree preset; do presets[$tree]=$preset; done < <(scripts/builds tree preset)
/usr/bin/python3 "$src/tests/release/sbom_check.py" --archive "${second[0]}" "$top" "${second[2]}" \
  $(for t in "${!presets[@]}"; do echo "$t=$src/$rel/${presets[$t]}"; done | LC_ALL=C sort)
for tree in $(scripts/builds --where machine!=arm64 tree); do
  tree=$top/$tree
  arch=${tree##*/}
  arch=${arch%%-*}
  echo "release: $(basename "$tree")"
  bash "$src/tests/tree/check_tree.sh" "$tree" "$src" "$arch" "$src/$rel/check/$(basename "$tree")" | sed 's/^/  /'
done
for tree in $(scripts/builds --where machine=arm64 tree); do
  tree=$top/$tree
  echo "release: $(basename "$tree")"
  rc=0
  bash "$src/tests/tree/arm64_check.sh" "$tree" "$src" "$src/$rel/check/$(basename "$tree")" | sed 's/^/  /' || rc=$?
  [ "$rc" = 0 ] || [ "$rc" = 77 ] || exit 1
done

# The archive's root as the only prefix: the tree of each consumer's
# toolchain, bitness and SPYBRIDGE_RUNTIME, and a clear refusal of a
# combination the archive lacks.
roots=(
  "i686-w64-mingw32||x86-static"
  "i686-w64-mingw32|-DSPYBRIDGE_RUNTIME=shared|x86-shared"
  "x86_64-w64-mingw32||x64-static"
  "x86_64-w64-mingw32|-DSPYBRIDGE_RUNTIME=shared|x64-shared"
  "clang-cl-i686|-DCONSUMER_NO_CRT=ON|x86-static-clang-cl"
  "clang-cl-x86_64|-DCONSUMER_NO_CRT=ON|x64-static-clang-cl"
  "clang-cl-aarch64|-DCONSUMER_NO_CRT=ON -DSPYBRIDGE_RUNTIME=shared|arm64-shared-clang-cl"
  "mingw-aarch64||"
)
# An ARM64 MinGW toolchain, as llvm-mingw's is, for the refusal: Debian has
# none, so nothing is built with it.
printf 'include(%s)\nset(CMAKE_SYSTEM_PROCESSOR aarch64)\n' "$src/cmake/x86_64-w64-mingw32.cmake" \
  >"$src/$rel/check/mingw-aarch64.cmake"
for row in "${roots[@]}"; do
  IFS='|' read -r toolchain option want <<<"$row"
  work=$src/$rel/check/root-$toolchain-${option##*=}
  rm -rf "$work"
  # With no C run-time (clang-cl here), the system's import libraries.
  syslibs=$work-syslibs
  case $toolchain in
    clang-cl-x86_64) bash "$src/tests/tree/consumers/syslibs.sh" x64 "$syslibs" ;;
    clang-cl-aarch64) bash "$src/tests/tree/consumers/syslibs.sh" arm64 "$syslibs" ;;
    *) bash "$src/tests/tree/consumers/syslibs.sh" x86 "$syslibs" ;;
  esac
  if cmake -S "$src/tests/tree/consumers/cmake" -B "$work" -DCMAKE_BUILD_TYPE=Release $option \
       -DCONSUMER_SYSTEM_LIBS="$syslibs/kernel32.lib;$syslibs/user32.lib" \
       -DCMAKE_TOOLCHAIN_FILE="$(ls "$src/cmake/$toolchain.cmake" "$src/$rel/check/$toolchain.cmake" 2>/dev/null | head -1)" \
       -DCMAKE_PREFIX_PATH="$top" >"$work.log" 2>&1; then
    got=$(sed -n 's|^-- spybridge tree: .*/||p' "$work.log")
    [ -n "$want" ] && [ "$got" = "$want" ] || { cat "$work.log"; echo "release: $toolchain $option took '$got', not '$want'"; exit 1; }
    cmake --build "$work" >/dev/null || { echo "release: the $toolchain consumer of the root package failed to build"; exit 1; }
    echo "release: the root package gives $toolchain $option the tree $got"
  else
    [ -z "$want" ] && grep -q "has no tree" "$work.log" || { cat "$work.log"; echo "release: $toolchain $option refused"; exit 1; }
    echo "release: the root package refuses $toolchain: $(grep -o 'this archive has no tree.*' "$work.log")"
  fi
done


# Inputs altered on disk before the build, a run-time DLL the shared builds
# ship and a header the tool is compiled with: in a mount namespace of its
# own, where an altered copy stands over the package's file (nothing
# outside it sees the copy), the release stops, naming the file in its
# last lines, below make's output, with the build and the step, and writes
# no archive.
libgcc=$(realpath "$(i686-w64-mingw32-g++-posix -print-file-name=libgcc_s_dw2-1.dll)")
ns=(unshare -m)
[ "$(id -u)" = 0 ] || ns=(unshare -r -m)
for row in "$libgcc|seek|mingw-shared|a run-time DLL" "/usr/include/nlohmann/json.hpp|append|mingw-static|a header"; do
  IFS='|' read -r file how build what <<<"$row"
  altered=$src/$rel/altered-$(basename "$file")
  cp "$file" "$altered"
  if [ "$how" = seek ]; then
    printf 'X' | dd of="$altered" bs=1 seek=4096 conv=notrunc status=none
  else
    printf '// altered\n' >>"$altered"
  fi
  export SPYBRIDGE_DIST=$src/$rel/dist-altered
  rm -rf "$SPYBRIDGE_DIST"
  # (a container may allow the namespace but not the bind mount: both are tried)
  if ! "${ns[@]}" bash -c 'mount --bind "$1" "$2"' _ "$altered" "$file" 2>/dev/null; then
    echo "release: skipped $what altered on disk: no mount namespace can be made here"
    rm -f "$altered"
    continue
  fi
  if msg=$("${ns[@]}" bash -c 'mount --bind "$1" "$2" && bash scripts/release' _ "$altered" "$file" 2>&1); then
    echo "release: a release with an altered $file went through"; exit 1
  fi
  last=$(tail -n 6 <<<"$msg")
  grep -q "notices: $file is not the file its package .* installed" <<<"$last" &&
    grep -q "building .* failed" <<<"$last" && grep -q 'the step "build" failed' <<<"$last" ||
    { printf '%s\n' "$msg" | tail -20; echo "release: $what altered on disk was not refused by name in the last lines"; exit 1; }
  ! ls "$SPYBRIDGE_DIST"/*.zip >/dev/null 2>&1 || { echo "release: the refused release wrote an archive"; exit 1; }
  echo "release: refused $what altered on disk: $(grep -o 'notices: .*altered on disk' <<<"$msg" | head -1)"
  rm -f "$altered"
done
