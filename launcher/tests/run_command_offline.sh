#!/usr/bin/env bash
# The run command on a machine without a network: in a network namespace of its own, which has
# only the loopback interface, scripts/run.sh must build and start the program, and the program
# must answer on loopback (the query server on 8000 or, on a first run, the setup server on
# 9000). A mount namespace hides the browser-test packages, as a fresh clone lacks them; the
# build is the tree's own release build. The packages are those the machine has; none may be
# missing. Exit 77 (skipped) where the namespaces cannot be made.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: a network namespace needs root (CI runs as root)"; exit 77; }
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "SKIP: unshare or ip missing"; exit 77; }
  unshare --net --mount true 2>/dev/null ||
    { echo "SKIP: cannot make network and mount namespaces"; exit 77; }
  exec unshare --net --mount --propagation private bash "$0" --inside
fi

ip link set lo up
node_modules="$repo/tests/browser/node_modules"
if [ -d "$node_modules" ]; then
  mount -t tmpfs -o size=1m none "$node_modules" || { echo "FAIL: cannot hide $node_modules"; exit 1; }
fi
if python3 -c 'import socket; socket.create_connection(("198.51.100.1", 80), 2)' 2>/dev/null; then
  echo "FAIL: the namespace reaches outside"
  exit 1
fi

box="$(mktemp -d "${TMPDIR:-/tmp}/selvarin-offline-XXXXXX")"
pid=""
finish() {
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$box"
}
trap finish EXIT
mkdir -p "$box/data" "$box/home" "$box/xdg"

# A user's environment without a desktop: nothing opens a window, the address is printed.
(cd "$box" && exec setsid env -u DISPLAY -u WAYLAND_DISPLAY -u BROWSER -u KIVREL_PROFILE \
  -u KIVREL_DEV_MODE HOME="$box/home" XDG_DATA_HOME="$box/xdg" KIVREL_DATA_DIR="$box/data" \
  CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)" bash "$repo/scripts/run.sh" >"$box/out.txt" 2>&1 </dev/null) &
pid=$!

answered=$(python3 - "$pid" <<'PY'
import os, sys, time, urllib.request, urllib.error
pid = int(sys.argv[1])
deadline = time.time() + 1500  # a build from nothing takes minutes
while time.time() < deadline:
    for url in ("http://127.0.0.1:8000/health", "http://127.0.0.1:9000/"):
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                print(url, r.status); sys.exit(0)
        except urllib.error.HTTPError as e:
            print(url, e.code); sys.exit(0)
        except Exception:
            pass
    try:  # the command ended (a zombie until this script reaps it): no point waiting
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                break
    except OSError:
        break
    time.sleep(0.5)
sys.exit(1)
PY
)
rc=$?
if [ $rc -ne 0 ]; then
  echo "FAIL: scripts/run.sh did not bring the program up without a network. Its output:"
  tail -n 60 "$box/out.txt"
  exit 1
fi
echo "The program answered without a network: $answered"
exit 0
