#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
cmake --preset release -S "$here" >/dev/null
cmake --build --preset release
exec "$here/build/release/bin/selvarin" "$@"
