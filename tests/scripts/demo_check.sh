#!/usr/bin/env bash
# scripts/demo ends only what it started: programs already running in the
# prefix outlive it, both when it finishes and when it refuses to run
# because one of them holds the block.
#   demo_check.sh SOURCE_DIR JOBS   (after the mingw-static preset is built)
set -euo pipefail
src=$1 jobs=${2:-2}
cd "$src"
. scripts/wine-env
bin=build/mingw-static/bin
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
# Each Windows program is the Unix process wine-run becomes.
start() { "$@" >/dev/null 2>&1 & pids+=($!); sleep 2; kill -0 "${pids[-1]}"; }
demo() { local rc=0; bash scripts/demo -j "$jobs" >"$src/build/demo-check.log" 2>&1 || rc=$?; echo $rc; }

# A program that holds nothing the demo uses: its window stays while its
# input does.
sleep 600 | scripts/wine-run "$bin/spy-agent.exe" --title sbtest-bystander >/dev/null 2>&1 &
pids+=($!)
sleep 2
rc=$(demo)
[ "$rc" = 0 ] || { cat build/demo-check.log; echo "demo: exited $rc with a bystander in the prefix"; exit 1; }
kill -0 "${pids[0]}" 2>/dev/null || { echo "demo: a program it did not start was ended when it finished"; exit 1; }
echo "demo: finished, and a program it did not start is still running"

# A holder of the block: the demo refuses, and leaves it running.
start scripts/wine-run "$bin/inspect_test.exe" --sb-role=holdBlock sbtest-demo-check plain
rc=$(demo)
[ "$rc" = 3 ] && grep -q "Close the programs that use it" build/demo-check.log ||
  { cat build/demo-check.log; echo "demo: exited $rc with the block held, not 3"; exit 1; }
kill -0 "${pids[1]}" 2>/dev/null || { echo "demo: the holder it refused on was ended"; exit 1; }
echo "demo: refused while another process holds the block, and left it running"
