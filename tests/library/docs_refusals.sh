#!/usr/bin/env bash
# What docs_check.py must refuse, each on a small page that says otherwise
# than the program or the tree: an exit code --help gives and the page
# lacks, a suite the page names and no program has, a DLL beside the tree
# that the page's "DLLs beside it" leaves out.
#   docs_refusals.sh PYTHON DLL
set -euo pipefail
python=$1 dll=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixtures=$here/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
refuses() { # WHAT EXPECTED ARGS...
  local what=$1 expected=$2 rc=0 out
  shift 2
  out=$("$python" "$here/docs_check.py" "$@") || rc=$?
  [ "$rc" = 1 ] && grep -qF "$expected" <<<"$out" ||
    { printf 'docs: %s: expected a refusal naming "%s", got (exit %s):\n%s\n' "$what" "$expected" "$rc" "$out"; exit 1; }
  echo "docs: refused $what"
}
refuses "an exit code the page lacks" "exit code 9" exit-codes "$fixtures/exit-codes-page.md" "$fixtures/exit-codes-help.txt"
refuses "a suite no program has" "names Ghost, which no test program has" \
  suites "$fixtures/suites-page.md" "$fixtures/suites-listing.txt"
# The tree's DLL and one more beside it; the page's row gives its imports
# as they are, and nothing beside it.
mkdir "$work/bin"
cp "$dll" "$work/bin/spybridge.dll"
: >"$work/bin/stray.dll"
imports=$(cd "$here" && "$python" -c 'import docs_check, sys
print(", ".join("`%s`" % n for n in sorted(docs_check.tree_imports(sys.argv[1])[0])))' "$work/bin")
printf '| tree | `spybridge.dll` imports | DLLs beside it |\n| --- | --- | --- |\n| `fixture` | %s | none |\n' \
  "$imports" >"$work/deploying.md"
refuses "a DLL beside the tree that the page leaves out" "has beside it nothing; it has beside it ['stray.dll']" \
  imports "$work/deploying.md" fixture "$work/bin"
