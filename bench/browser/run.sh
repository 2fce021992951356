#!/usr/bin/env bash
# The main page and the owner's relationship report in headless Chromium at 20,000 generated
# messages (--count 100000 for the report's figure): builds the release preset (unless --bin-dir
# names built executables), generates and indexes the mailbox once into the work folder (--work,
# default /tmp/kivrel-browser-bench-COUNT), then times the pages.
#   bench/browser/run.sh [--count 20000] [--runs 5] [--work DIR] [--bin-dir DIR] [--only report]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
count=20000 runs=5 work="" bin_dir="" only=""
while (($#)); do
  case "$1" in
    --count) count="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --bin-dir) bin_dir="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h | --help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
work="${work:-/tmp/kivrel-browser-bench-$count}"
if [ -z "$bin_dir" ]; then
  "$repo/scripts/deps.sh" --tests
  echo "[browser] building the release preset" >&2
  (cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target selvarin-indexer selvarin-api)
  bin_dir="$repo/build/release/bin"
fi
bin_dir="$(cd "$bin_dir" && pwd)"
mkdir -p "$work"
{ read -r data_dir; read -r profile; } < <(python3 "$here/prepare.py" --count "$count" --work "$work" --bin-dir "$bin_dir")
bench=(node "$here/browser_bench.mjs" --data "$data_dir" --profile "$profile" --bin-dir "$bin_dir" --runs "$runs")
[ -n "$only" ] && bench+=(--only "$only")
# The server's port is fixed: as root, a network namespace of its own keeps it from others.
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "${bench[@]}"
fi
exec "${bench[@]}"
