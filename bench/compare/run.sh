#!/usr/bin/env bash
# Selvarin against notmuch and mu on one generated Maildir: installs the two peers when missing,
# installs the build's packages and builds the release preset unless --bin-dir names built
# executables, then runs compare.py.
#   bench/compare/run.sh                    100,000 messages
#   bench/compare/run.sh --count 1000000 --selvarin-only
# Options are compare.py's (--help lists them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

# shellcheck source=bench/release_bin_dir.sh
source "$here/../release_bin_dir.sh"
bench_read_bin_dir "$here/compare.py" "$@"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in notmuch maildir-utils python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "[compare] installing: ${missing[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

bench_build_release "$repo" compare selvarin-indexer selvarin-api

exec python3 "$here/compare.py" "${args[@]}"
