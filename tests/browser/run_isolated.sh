#!/bin/sh
# Runs one browser test in a network namespace of its own: the server's port 8000 is fixed, so
# tests never meet each other or another program of the machine there.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a network namespace needs root (CI runs as root)"
  exit 77
fi
# Chromium's waits can run out on a machine busy with the rest of the suite; a fault of the page
# fails both attempts, a starved browser only the first.
unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] && exit "$rc"
echo "RETRY: the first attempt ended with $rc; running it once more"
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
