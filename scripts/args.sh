# Sourced by the scripts people run: --help prints the script's usage (its
# USAGE) and exits 0 before anything is done; -j N (or SPYBRIDGE_JOBS) sets
# the parallelism of every build and test it runs, and is exported to the
# scripts it calls; anything else exits 2 with the usage.
#   USAGE="..."; . scripts/args.sh "$@"   then $jobs
jobs=${SPYBRIDGE_JOBS:-$(nproc 2>/dev/null || echo 2)}
_usage_exit() { printf '%s\n' "$USAGE" >&"$1"; exit "$2"; }
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) _usage_exit 1 0 ;;
    -j) [ $# -ge 2 ] || _usage_exit 2 2; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) printf '%s: unknown argument %s\n' "$(basename "$0")" "$1" >&2; _usage_exit 2 2 ;;
  esac
done
case $jobs in
  '' | *[!0-9]* | 0) printf '%s: -j and SPYBRIDGE_JOBS take a number of jobs, not "%s"\n' \
                       "$(basename "$0")" "$jobs" >&2; exit 2 ;;
esac
export SPYBRIDGE_JOBS=$jobs
