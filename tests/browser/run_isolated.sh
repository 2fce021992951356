#!/bin/sh
# Runs one browser test in a network namespace of its own: the server's port 8000 is fixed, so
# tests never meet each other or another program of the machine there.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: a network namespace needs root (CI runs as root)"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
