# Sourced by the release and its steps: what the sources are. version (the
# header's), head and dirty (the checkout's commit, and "-modified" for a
# tree with changes), commit (as the images name it: a checkout's own,
# SPYBRIDGE_COMMIT outside one, or none) and epoch (the last commit's time,
# or a fixed one outside a checkout: every file and signature bears it,
# never the time of the build). die prints its message and exits 1.
die() { printf 'release: %s\n' "$*" >&2; exit 1; }
version=$(sed -n 's/^#define SPYBRIDGE_VERSION "\(.*\)"$/\1/p' include/spybridge.h)
head= dirty=
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd)" ]; then
  head=$(git rev-parse HEAD)
  [ -z "$(git status --porcelain)" ] || dirty=-modified
fi
commit=${SPYBRIDGE_COMMIT:-${head:-none}$dirty}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 1798156800)}
