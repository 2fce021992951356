#!/usr/bin/env bash
# Load test of the real query server: a generated snapshot, selvarin-api on it, 64 concurrent
# clients on thread search for 30 s with wrk, and the server's resident memory with the data
# loaded. Runs in a network namespace of its own (port 8000 is fixed), so it needs root.
#   bench/api_wrk.sh <release build dir> [events] [seconds]
set -euo pipefail
build="${1:?release build directory}"
events="${2:-100000}"
seconds="${3:-30}"
if [ -z "${KIVREL_WRK_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root for a network namespace"; exit 1; }
  exec unshare -n env KIVREL_WRK_INSIDE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work="$(mktemp -d /tmp/kivrel-wrk-XXXXXX)"
trap 'kill "${server:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/bin/api_bench" --write-snapshot "$work/data" "$events"
KIVREL_DATA_DIR="$work/data" XDG_DATA_HOME="$work/xdg" "$build/bin/selvarin-api" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do curl -sf http://127.0.0.1:8000/health >/dev/null && break; sleep 0.1; done
token="$(curl -sf http://127.0.0.1:8000/ | sed -n 's/.*window.KIVREL_TOKEN = "\([0-9a-f]*\)".*/\1/p')"
start=$(date +%s.%N)
curl -sf -H "X-KIVREL-Token: $token" http://127.0.0.1:8000/meta >/dev/null
echo "first load through /meta: $(echo "$(date +%s.%N) - $start" | bc) s"
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
file_bytes=$(stat -c %s "$work/data/kivrel_snapshot.json")
echo "snapshot $((file_bytes / 1000000)) MB, server RSS $((rss_kb / 1000)) MB," \
     "ratio $(echo "scale=2; $rss_kb * 1000 / $file_bytes" | bc)"

cat >"$work/queries.lua" <<'LUA'
local words = {"kari", "venmo", "talsorel", "zorix", "muller", "acme", "v3.pdf", "kari anna", "mo", "brado"}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/threads?q=" .. words[(n % #words) + 1]:gsub(" ", "%%20"))
end
done = function(summary, latency, requests)
  io.write(string.format("non-2xx or errors: %d status, %d connect, %d read, %d write, %d timeout\n",
    summary.errors.status, summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout))
end
LUA
wrk -t 8 -c 64 -d "${seconds}s" --latency -H "X-KIVREL-Token: $token" -s "$work/queries.lua" \
    http://127.0.0.1:8000/
echo "server RSS after the load test: $(( $(awk '/VmRSS/ {print $2}' "/proc/$server/status") / 1000 )) MB"
