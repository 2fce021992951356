#!/usr/bin/env bash
# Installs what is missing on Debian bookworm; skips what is there. Without arguments: what
# building and running the program needs, all from Debian's packages, so the run command works
# on a machine without any other network. With --tests: also what the tests and benchmarks need
# (GoogleTest, Google Benchmark, chromium, Node.js and the browser-test package from npm, clang-14
# for the fuzzing harnesses).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tests=false
[ "${1:-}" = "--tests" ] && tests=true

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev libcli11-dev
  libgmime-3.0-dev libpff-dev libbfio-dev libx11-dev libxft-dev
  xdg-utils procps python3
)
if $tests; then
  packages+=(clang-format libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux chromium)
  # The fuzzing harnesses (fuzz/): clang with libFuzzer's runtime (libclang-rt), and
  # llvm-symbolizer for readable crash reports.
  packages+=(clang-14 libclang-rt-14-dev llvm-14)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from another repository that bundles npm (Debian's npm would conflict with it).
if $tests; then
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core; no browser download.
if $tests && [ -f "$here/tests/browser/package.json" ] && { [ ! -d "$here/tests/browser/node_modules/playwright-core" ] || [ ! -d "$here/tests/browser/node_modules/@axe-core/playwright" ]; }; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --loglevel=error)
fi
