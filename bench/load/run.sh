#!/usr/bin/env bash
# Load and fault benchmark: selvarin-api under 64 search clients, then under header floods and
# slow clients, then selvarin-indexer killed with SIGKILL 100 times. Builds the release preset
# unless --bin-dir names built executables, then runs load.py in a network namespace of its own
# (the server's port 8000 is fixed), so it needs root.
#   bench/load/run.sh                      every phase, the figures of the issue
#   bench/load/run.sh --phases server      the server phases only
# Options are load.py's (--help lists them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [ -n "${KIVREL_LOAD_INSIDE:-}" ]; then
  ip link set lo up
  exec python3 "$here/load.py" "$@"
fi

# shellcheck source=bench/release_bin_dir.sh
source "$here/../release_bin_dir.sh"
bench_read_bin_dir "$here/load.py" "$@"
[ "$(id -u)" -eq 0 ] || { echo "bench/load/run.sh needs root for a network namespace" >&2; exit 1; }

bench_build_release "$repo" load selvarin-api selvarin-indexer api_bench

# Many client sockets at once: the slow clients alone hold 300.
ulimit -n 65536 2>/dev/null || true
exec unshare -n env KIVREL_LOAD_INSIDE=1 bash "$0" "${args[@]}"
