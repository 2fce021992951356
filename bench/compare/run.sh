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

bin_dir=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --bin-dir) bin_dir="${args[i + 1]:-}" ;;
    --bin-dir=*) bin_dir="${args[i]#--bin-dir=}" ;;
    -h | --help) exec python3 "$here/compare.py" --help ;;
  esac
done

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

if [ -z "$bin_dir" ]; then
  "$repo/scripts/deps.sh" --tests
  echo "[compare] building the release preset" >&2
  (cd "$repo" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target selvarin-indexer selvarin-api)
  args+=(--bin-dir "$repo/build/release/bin")
fi

exec python3 "$here/compare.py" "${args[@]}"
