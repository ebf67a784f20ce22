#!/usr/bin/env bash
# The scripts people run explain themselves before they do anything: --help
# prints the usage and exits 0, an unknown argument or a bad -j exits 2 with
# the usage, and neither writes a file in the tree. A release step without
# its input names the step to run first; every process the tests start goes
# through one helper; every relative link resolves; scripts/test refuses a
# build of a lane it does not run; setup on a host lacking only an optional
# package says which check it skips, installs a need only where the file
# that proves it is missing, and makes the prefix after the packages; wine-run starts again only a program
# Wine could not start, and waits a bounded time for its standard error;
# wine-prefix marks a prefix ready only once it runs a program; wine-start
# keeps its linger; the link check refuses what it must. Needs neither Wine
# nor the compilers.
#   scripts_check.sh SOURCE_DIR
set -euo pipefail
src=$1
cd "$src"
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
for script in release test bench demo release-steps/{key-check,tools-check,build,stage,sign,symbols,nuget,pack,sbom,sums}; do
  for row in "--help|0" "--no-such-option|2" "-j none|2"; do
    IFS='|' read -r args want <<<"$row"
    rc=0
    out=$(SPYBRIDGE_JOBS= bash "scripts/$script" $args 2>&1) || rc=$?
    [ "$rc" = "$want" ] || { printf '%s\n' "$out"; echo "scripts/$script $args exited $rc, not $want"; exit 1; }
    grep -q "^usage: scripts/$script" <<<"$out" || [ "$args" = "-j none" ] ||
      { printf '%s\n' "$out"; echo "scripts/$script $args printed no usage"; exit 1; }
  done
done
written=$(find . -path ./.git -prune -o -newer "$marker" -print | head -5)
[ -z "$written" ] || { echo "a script wrote before it parsed its arguments:"; echo "$written"; exit 1; }
echo "scripts: release, its steps, test, bench and demo answer --help, refuse unknown arguments, write nothing"
# A release step run without the output of the one before names that step.
empty=$(mktemp -d)
rc=0
out=$(SPYBRIDGE_DIST=$empty bash scripts/release-steps/sums 2>&1) || rc=$?
rmdir "$empty"
[ "$rc" = 1 ] && grep -q 'run scripts/release-steps/pack first' <<<"$out" ||
  { printf '%s\n' "$out"; echo "scripts: the sums step without the archives exited $rc"; exit 1; }
# And one whose input folder a failed step left empty; one that holds a
# file is taken.
empty=$(mktemp -d)
rc=0
out=$(bash -c '. scripts/release-steps/source.sh; after "$1" stage' _ "$empty" 2>&1) || rc=$?
touch "$empty/file"
held=0
bash -c '. scripts/release-steps/source.sh; after "$1" stage' _ "$empty" >/dev/null 2>&1 || held=$?
rm -rf "$empty"
[ "$rc" = 1 ] && grep -q "is empty: run scripts/release-steps/stage first" <<<"$out" && [ "$held" = 0 ] ||
  { printf '%s\n' "$out"; echo "scripts: an empty input folder gave $rc, a full one $held"; exit 1; }
echo "scripts: a release step without its input, or with an empty one, names the step to run first"
# Every process the tests, the test programs and the benchmark start goes
# through the one helper that retries Wine's failed starts.
stray=$(grep -rn -E '\b(CreateProcess(AsUser)?[AW]?|ShellExecute(Ex)?[AW]?|WinExec|_spawn[a-z]*)\(' \
          tests testprogs bench --include='*.cpp' --include='*.h' --include='*.c' |
        grep -v '^testprogs/start_process.h:' || true)
[ -z "$stray" ] || { printf '%s\n' "$stray"; echo "a process start bypasses testprogs/start_process.h"; exit 1; }
echo "scripts: every process start of the tests goes through testprogs/start_process.h"
# Every relative link of the front page, the docs and the changelog leads
# somewhere in the checkout (the release check does the same in the archive).
out=$(/usr/bin/python3 tests/scripts/link_check.py .) || { printf '%s\n' "$out"; exit 1; }
# What the link check must refuse: a heading inside a fenced block, which is
# no heading; a repeated heading's third anchor where there are two (the
# second is "-1"); a folder beside the root whose name only begins with it.
links=$(mktemp -d)
mkdir -p "$links/spybridge-1.0-windows" "$links/spybridge-1.0-windows-extra"
printf '# Extra\n' >"$links/spybridge-1.0-windows-extra/x.md"
printf '## Same\n\n## Same\n\n```\n# Fenced\n```\n' >"$links/spybridge-1.0-windows/b.md"
printf '%s\n' '[ok](b.md#same-1) [fenced](b.md#fenced) [third](b.md#same-2)' \
  '[out](../spybridge-1.0-windows-extra/x.md)' >"$links/spybridge-1.0-windows/a.md"
rc=0
msg=$(/usr/bin/python3 tests/scripts/link_check.py "$links/spybridge-1.0-windows") || rc=$?
rm -rf "$links"
for refusal in "b.md#fenced names no heading" "b.md#same-2 names no heading" "x.md leads out of"; do
  [ $rc = 1 ] && grep -qF "$refusal" <<<"$msg" ||
    { echo "scripts: the link check's fixture: expected \"$refusal\", got (exit $rc): $msg"; exit 1; }
done
! grep -qF "b.md#same-1" <<<"$msg" || { echo "scripts: the link check refused a repeated heading's anchor: $msg"; exit 1; }
echo "scripts: the link check refuses a fenced heading, a repeated heading's missing anchor and a sibling folder"
# docs/building.md says what each script is for, and a script it leaves out
# (or one it names that is gone) is refused.
/usr/bin/python3 tests/library/docs_check.py scripts docs/building.md scripts | sed 's/^docs: /scripts: /'
unlisted=$(mktemp)
grep -v '^| `scripts/bench` |' docs/building.md >"$unlisted"
rc=0
msg=$(/usr/bin/python3 tests/library/docs_check.py scripts "$unlisted" scripts) || rc=$?
rm -f "$unlisted"
[ $rc != 0 ] && grep -q "says nothing of scripts/bench" <<<"$msg" ||
  { echo "scripts: the scripts table without bench: expected a refusal, got: $msg"; exit 1; }
# The same page names every file that names a preset or a tree, and one
# that it leaves out is refused.
/usr/bin/python3 tests/library/docs_check.py presets docs/building.md | sed 's/^docs: /scripts: /'
unnamed=$(mktemp)
sed 's|`tools/inspect/scene.cpp`|scene.cpp|' docs/building.md >"$unnamed"
rc=0
msg=$(/usr/bin/python3 tests/library/docs_check.py presets "$unnamed") || rc=$?
rm -f "$unnamed"
[ $rc != 0 ] && grep -q "^docs: tools/inspect/scene.cpp names " <<<"$msg" ||
  { echo "scripts: the preset section without scene.cpp: expected a refusal, got: $msg"; exit 1; }
printf 'scripts: %s\n' "${out#links: }"
# A build of a lane scripts/test does not run stops it at once, named: in a
# copy of the scripts whose table has one.
copy=$(mktemp -d)
cp -r scripts "$copy/"
/usr/bin/python3 - "$copy/CMakePresets.json" <<'PY'
import json, sys
table = json.load(open("CMakePresets.json"))
table["vendor"]["spybridge/builds"]["rows"][-1]["lane"] = "nightly"
json.dump(table, open(sys.argv[1], "w"))
PY
rc=0
out=$(bash "$copy/scripts/test" 2>&1) || rc=$?
written=$(find "$copy" -newer "$copy/CMakePresets.json" | head -3)
rm -rf "$copy"
[ "$rc" = 2 ] && grep -q "lane it does not run (static, shared): clang-cl-arm64-shared nightly" <<<"$out" && [ -z "$written" ] ||
  { printf '%s\n' "$out" "$written"; echo "scripts: a build of an unknown lane did not stop scripts/test at once"; exit 1; }
echo "scripts: scripts/test refuses a build of a lane it does not run, naming it, before it does anything"
# setup on a host that lacks an optional package and needs nothing else: in
# a copy of the scripts whose lists name one absent package, with apt's
# commands standing in for the host's, it says it skips that check.
copy=$(mktemp -d)
cp -r scripts "$copy/"
mkdir -p "$copy/cmake" && cp cmake/llvm-bin.txt "$copy/cmake/"
mkdir -p "$copy/bin" "$copy/prefix" "$copy/build/tools/nuget-exe-5.8.0"
touch "$copy/prefix/.spybridge-ready" "$copy/build/tools/nuget-exe-5.8.0/nuget-5.8.0.exe"
/usr/bin/python3 - "$copy/scripts/packages.sh" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
text = re.sub(r"\nneed=\(.*?\n\)", "\nneed=()", text, flags=re.S)
text = re.sub(r"\nwant=\(.*?\n\)", '\nwant=("spybridge-no-such-package:/nonexistent/spybridge:the check it serves")', text, flags=re.S)
open(sys.argv[1], "w").write(text)
PY
for tool in apt-get apt-cache sudo; do printf '#!/bin/sh\n[ "$(basename "$0")" != sudo ] || exec "$@"\n' >"$copy/bin/$tool"; done
printf '#!/bin/sh\necho i386\n' >"$copy/bin/dpkg"
chmod +x "$copy/bin/"*
rc=0
out=$(PATH=$copy/bin:$PATH SPYBRIDGE_WINEPREFIX=$copy/prefix bash "$copy/scripts/setup" 2>&1) || rc=$?
rm -rf "$copy"
[ "$rc" = 0 ] && grep -qx "setup: this release has no package spybridge-no-such-package: the check it serves is skipped" <<<"$out" ||
  { printf '%s\n' "$out"; echo "scripts: setup on a host lacking an optional package exited $rc, without its notice"; exit 1; }
echo "scripts: setup on a host lacking only an optional package says which check it skips"
# wine-run starts again only a program Wine could not start, never one that
# ran and failed: with a stand-in for wine that counts its runs.
stub=$(mktemp -d)
cat >"$stub/wine" <<'SH'
#!/bin/sh
n=$(($(cat "$STUB_RUNS" 2>/dev/null || echo 0) + 1))
echo "$n" >"$STUB_RUNS"
if [ "$n" -le "$STUB_FAILS" ]; then
  echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2
  printf 'Application could not be started, or no application associated with the specified file.\nShellExecuteEx failed: Internal error.\n' >&2
  exit 1
fi
echo "ran $*"
exit "$STUB_RC"
SH
chmod +x "$stub/wine"
for row in "1 0|0|2|ran x.exe a b" "5 0|1|3|" "0 1|1|1|ran x.exe a b"; do
  IFS='|' read -r setting want runs said <<<"$row"
  read -r fails code <<<"$setting"
  rm -f "$stub/runs"
  rc=0
  out=$(PATH=$stub:$PATH STUB_RUNS=$stub/runs STUB_FAILS=$fails STUB_RC=$code bash scripts/wine-run x.exe a b 2>&1) || rc=$?
  [ "$rc" = "$want" ] && [ "$(cat "$stub/runs")" = "$runs" ] && { [ -z "$said" ] || grep -qx "$said" <<<"$out"; } ||
    { printf '%s\n' "$out"; echo "scripts: wine-run, Wine failing $fails starts and the program exiting $code: exited $rc after $(cat "$stub/runs") runs, not $want after $runs"; exit 1; }
done
rm -rf "$stub"
echo "scripts: wine-run starts again, twice at most, only a program Wine could not start"
# wine-run does not wait for standard error longer than its bound when the
# program leaves a helper holding it: the stand-in exits 1 (so a start
# Wine failed would be looked for) with a child sleeping on its stderr.
stub=$(mktemp -d)
printf '#!/bin/sh\n(sleep 31) &\nexit 1\n' >"$stub/wine"
chmod +x "$stub/wine"
rc=0
PATH=$stub:$PATH bash scripts/wine-run x.exe >/dev/null 2>&1 || rc=$?
# Returned while the helper still lives: it did not wait for it.
alive=$(pgrep -x -f "sleep 31" || true)
[ -z "$alive" ] || kill $alive 2>/dev/null || true
rm -rf "$stub"
[ "$rc" = 1 ] && [ -n "$alive" ] ||
  { echo "scripts: wine-run, a helper holding standard error: exited $rc, the helper ${alive:+still }${alive:-ended first}"; exit 1; }
echo "scripts: wine-run waits a bounded time for a standard error a helper holds"
# wine-prefix marks a prefix ready only once it runs a program, so the next
# run makes it again; wine-start hands its linger time to the server.
stub=$(mktemp -d)
for tool in wineboot wineserver; do printf '#!/bin/sh\necho "$(basename "$0") $*" >>"$STUB_LOG"\n' >"$stub/$tool"; done
printf '#!/bin/sh\necho "wine $*" >>"$STUB_LOG"\n[ "$1 $2" != "cmd /c" ] || exit "$STUB_CMD"\n' >"$stub/wine"
chmod +x "$stub/"*
for row in "1|1|no" "0|0|yes"; do
  IFS='|' read -r cmd want ready <<<"$row"
  rm -rf "$stub/prefix" "$stub/log"
  rc=0
  PATH=$stub:$PATH STUB_LOG=$stub/log STUB_CMD=$cmd SPYBRIDGE_WINEPREFIX=$stub/prefix bash scripts/wine-prefix \
    >/dev/null 2>&1 || rc=$?
  [ -f "$stub/prefix/.spybridge-ready" ] && made=yes || made=no
  [ "$rc" = "$want" ] && [ "$made" = "$ready" ] ||
    { echo "scripts: wine-prefix, programs exiting $cmd: exited $rc, ready mark: $made (expected $want, $ready)"; exit 1; }
done
rm -f "$stub/log"
PATH=$stub:$PATH STUB_LOG=$stub/log STUB_CMD=0 SPYBRIDGE_WINEPREFIX=$stub/prefix bash scripts/wine-start 30 >/dev/null 2>&1
grep -qx "wineserver -p30" "$stub/log" && grep -qx "wine rundll32.exe user32.dll,GetDesktopWindow" "$stub/log" ||
  { cat "$stub/log"; echo "scripts: wine-start 30 did not start the server to linger 30 s and Wine's desktop"; exit 1; }
rm -rf "$stub"
echo "scripts: wine-prefix marks a prefix ready only once it runs a program, and wine-start keeps its linger and starts Wine's desktop"
# setup installs a need only when the file that proves it is missing, and
# makes the Wine prefix only after installing: with a need whose proof the
# stand-in apt-get writes, and a stand-in Wine that runs only once it is.
copy=$(mktemp -d)
cp -r scripts "$copy/"
mkdir -p "$copy/cmake" && cp cmake/llvm-bin.txt "$copy/cmake/"
mkdir -p "$copy/bin" "$copy/build/tools/nuget-exe-5.8.0"
touch "$copy/build/tools/nuget-exe-5.8.0/nuget-5.8.0.exe"
/usr/bin/python3 - "$copy/scripts/packages.sh" "$copy/proof" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
text = re.sub(r"\nneed=\(.*?\n\)", '\nneed=("spybridge-fixture:%s:")' % sys.argv[2], text, flags=re.S)
text = re.sub(r"\nwant=\(.*?\n\)", "\nwant=()", text, flags=re.S)
open(sys.argv[1], "w").write(text)
PY
printf '#!/bin/sh\n[ "$(basename "$0")" != sudo ] || exec "$@"\n' >"$copy/bin/sudo"
printf '#!/bin/sh\necho "apt-get $*" >>"$STUB_LOG"\n[ "$1" != install ] || : >"$STUB_PROOF"\n' >"$copy/bin/apt-get"
printf '#!/bin/sh\necho i386\n' >"$copy/bin/dpkg"
for tool in wine wineboot wineserver; do
  printf '#!/bin/sh\n[ -e "$STUB_PROOF" ] || exit 127\necho "%s $*" >>"$STUB_LOG"\n' "$tool" >"$copy/bin/$tool"
done
chmod +x "$copy/bin/"*
for run in 1 2; do
  rc=0
  out=$(PATH=$copy/bin:$PATH STUB_LOG=$copy/log STUB_PROOF=$copy/proof SPYBRIDGE_WINEPREFIX=$copy/prefix \
    bash "$copy/scripts/setup" 2>&1) || rc=$?
  [ "$rc" = 0 ] || { printf '%s\n' "$out"; echo "scripts: setup with a stand-in need (run $run) exited $rc"; exit 1; }
done
installs=$(grep -c "^apt-get install" "$copy/log" || true)
first_wine=$(grep -n "^wine" "$copy/log" | head -1 | cut -d: -f1)
installed_at=$(grep -n "^apt-get install" "$copy/log" | head -1 | cut -d: -f1)
log=$(cat "$copy/log")
rm -rf "$copy"
[ "$installs" = 1 ] && [ -n "$first_wine" ] && [ "$installed_at" -lt "$first_wine" ] ||
  { printf '%s\n' "$log"; echo "scripts: setup installed $installs times in two runs, or made the prefix before installing"; exit 1; }
echo "scripts: setup installs a need only where its proof is missing, and makes the prefix after the packages"
# scripts/test fails when any one build fails, in whichever slot, whatever
# order the slots end in, and passes only when each build of the table ran:
# in a copy whose installs, Wine and checks stand in as no-ops, with a
# cmake and a ctest that stand in for the builds (the one named fails, the
# rest end at once or a moment later).
copy=$(mktemp -d)
mkdir -p "$copy/tests/scripts" "$copy/tests/release" "$copy/bin"
cp -r scripts CMakePresets.json "$copy/"
for stub in scripts/setup scripts/wine-prefix tests/scripts/scripts_check.sh tests/scripts/demo_check.sh tests/scripts/wine_up_check.sh \
            tests/release/release_check.sh tests/release/sign_check.sh; do printf '#!/bin/sh\necho stand-in\n' >"$copy/$stub"; done
printf ':\n' >"$copy/scripts/wine-up"
printf '#!/bin/sh\n[ "$1" != --preset ] || mkdir -p "build/$2"\n' >"$copy/bin/cmake"
mkdir -p "$copy/build"
cat >"$copy/bin/ctest" <<'SH'
#!/bin/sh
preset=$2
case "$*" in *--rerun-failed*) exit 0 ;; esac
# The slot of the first preset ends last, so a failure elsewhere ends first.
[ "$preset" != "$STUB_SLOW" ] || sleep 1
echo "1/1 Test #1: stand-in ... Passed"
[ "$preset" != "$STUB_FAIL" ] || { echo "tests failed"; exit 8; }
echo "100% tests passed"
SH
chmod +x "$copy/bin/"*
mapfile -t table < <(scripts/builds preset)
for fail in "" "${table[@]}"; do
  rc=0
  out=$(cd "$copy" && PATH=$copy/bin:$PATH STUB_FAIL=$fail STUB_SLOW=${table[0]} SPYBRIDGE_JOBS=12 bash scripts/test 2>&1) || rc=$?
  if [ -z "$fail" ]; then
    [ "$rc" = 0 ] && grep -q "all ${#table[@]} builds" <<<"$out" ||
      { printf '%s\n' "$out"; echo "scripts: scripts/test with every stand-in build passing exited $rc"; rm -rf "$copy"; exit 1; }
  else
    [ "$rc" != 0 ] && ! grep -q "builds, the release archive and a signed release passed" <<<"$out" ||
      { printf '%s\n' "$out"; echo "scripts: scripts/test passed with $fail failing"; rm -rf "$copy"; exit 1; }
  fi
done
# A table that names a build twice is refused before anything runs.
/usr/bin/python3 - "$copy/CMakePresets.json" <<'PY'
import json, sys
presets = json.load(open(sys.argv[1]))
rows = presets["vendor"]["spybridge/builds"]["rows"]
rows.append(rows[0])
json.dump(presets, open(sys.argv[1], "w"), indent=2)
PY
rc=0
out=$(cd "$copy" && PATH=$copy/bin:$PATH SPYBRIDGE_JOBS=12 bash scripts/test 2>&1) || rc=$?
rm -rf "$copy"
[ "$rc" = 2 ] && grep -q "each must be there once" <<<"$out" ||
  { printf '%s\n' "$out"; echo "scripts: scripts/test ran a builds table that names a build twice (exit $rc)"; exit 1; }
echo "scripts: scripts/test fails when any one of its ${#table[@]} builds fails, passes when all ran, and refuses a table that names one twice"
