#!/usr/bin/env bash
# scripts/wine-up as a script meets it on a prefix no server runs for: the
# server it starts runs while the script does and is gone once it ends; one
# that was already running is left running.
#   wine_up_check.sh SOURCE_DIR PREFIX
set -euo pipefail
src=$1
export SPYBRIDGE_WINEPREFIX=$2
. "$src/scripts/wine-env"
gone() { # within a few seconds
  for _ in $(seq 50); do _spybridge_server_up || return 0; sleep 0.1; done
  return 1
}
if _spybridge_server_up; then
  echo "wine-up: skipped, a server already runs for $WINEPREFIX"
  exit 0
fi
( . "$src/scripts/wine-up"; _spybridge_server_up ) ||
  { echo "wine-up: no server ran for $WINEPREFIX while the script did"; exit 1; }
gone || { echo "wine-up: the server it started for $WINEPREFIX outlived the script"; exit 1; }
# Another's server, up before the script: it outlives the script.
bash "$src/scripts/wine-start"
( . "$src/scripts/wine-up" )
_spybridge_server_up || { echo "wine-up: it stopped a server it did not start"; exit 1; }
wineserver -k
gone || { echo "wine-up: the check's own server for $WINEPREFIX did not stop"; exit 1; }
echo "wine-up: stops the server it started when the script ends, and leaves one it found"
