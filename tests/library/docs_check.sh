#!/usr/bin/env bash
# Runs the programs whose output docs_check.py compares with the docs.
#   docs_check.sh PYTHON EMULATOR exit-codes INSPECT_MD TOOL
#   docs_check.sh PYTHON EMULATOR suites TESTING_MD PROGRAM...
set -euo pipefail
python=$1 emulator=$2 what=$3 doc=$4
shift 4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
n=0
for program in "$@"; do
  n=$((n + 1))
  # Under Wine a 64-bit program that dies at its start can exit 0 having
  # printed nothing: a run that printed nothing is tried again.
  for try in 1 2 3; do
    if [ "$what" = exit-codes ]; then
      "$emulator" "$program" --help >"$out/$n" || true
    else
      "$emulator" "$program" --gtest_list_tests >"$out/$n" || true
    fi
    [ -s "$out/$n" ] && break
    echo "docs_check: $program printed nothing (try $try)" >&2
  done
done
exec "$python" "$(dirname "${BASH_SOURCE[0]}")/docs_check.py" "$what" "$doc" "$out"/*
