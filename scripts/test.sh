#!/usr/bin/env bash
# Installs what is missing (for the tests too), builds the debug preset (ASan + UBSan) and runs
# every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" --tests
cd "$here"
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug "$@"
