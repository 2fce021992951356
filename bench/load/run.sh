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

bin_dir=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --bin-dir) bin_dir="${args[i + 1]:-}" ;;
    --bin-dir=*) bin_dir="${args[i]#--bin-dir=}" ;;
    -h | --help) exec python3 "$here/load.py" --help ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "bench/load/run.sh needs root for a network namespace" >&2; exit 1; }

if [ -z "$bin_dir" ]; then
  "$repo/scripts/deps.sh" --tests
  echo "[load] building the release preset" >&2
  (cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target selvarin-api selvarin-indexer api_bench)
  args+=(--bin-dir "$repo/build/release/bin")
fi

# Many client sockets at once: the slow clients alone hold 300.
ulimit -n 65536 2>/dev/null || true
exec unshare -n env KIVREL_LOAD_INSIDE=1 bash "$0" "${args[@]}"
