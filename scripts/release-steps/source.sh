# Sourced by the release and its steps: what the sources are and where each
# step's output goes. version (the header's), head and dirty (the checkout's
# commit, and "-modified" for a tree with changes), commit (as the images
# name it: a checkout's own, SPYBRIDGE_COMMIT outside one, or none) and epoch
# (the last commit's time, or a fixed one outside a checkout: every file and
# signature bears it, never the time of the build). die prints its message
# and exits 1; after names the step whose output a step reads when it is
# missing; needs runs the tools check for one step.
die() { printf 'release: %s\n' "$*" >&2; exit 1; }
# A step's input: a file, or a folder that holds something (a step that
# failed may have left it empty).
after() {
  [ -e "$1" ] || die "$1 is missing: run scripts/release-steps/$2 first"
  [ ! -d "$1" ] || [ -n "$(ls -A "$1")" ] || die "$1 is empty: run scripts/release-steps/$2 first"
}
needs() { bash scripts/release-steps/tools-check "$1"; }
# Nothing written may depend on the build machine's zone or language.
export TZ=UTC LC_ALL=C
version=$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)
head= dirty=
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd)" ]; then
  head=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain)" ] || dirty=-modified
fi
commit=${SPYBRIDGE_COMMIT:-${head:-none}$dirty}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1798156800)}
# build/release/<preset>/ each build (build); $stage the archive's tree and
# $raw each build's symbols as installed (stage); $symstage the symbol store
# (symbols); $dist what the release hands out (pack, sbom, sums).
name=spybridge-$version-windows
symname=spybridge-$version-symbols
stage=build/release/$name
symstage=build/release/$symname
raw=build/release/symbols-raw
dist=${SPYBRIDGE_DIST:-dist}
[[ $dist == /* ]] || dist=$(pwd)/$dist
nupkg=spybridge.$version.nupkg
sums=spybridge-$version.SHA256SUMS
# Signing is asked for by naming a key; key-check says whether it may be.
signing=${SPYBRIDGE_SIGN_CERT:-}${SPYBRIDGE_SIGN_KEY:-}
