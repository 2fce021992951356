#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian bookworm; skips what is there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libssl-dev libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev libcli11-dev
  libgmime-3.0-dev libpff-dev libbfio-dev libx11-dev libxft-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xdg-utils iproute2 util-linux procps python3 chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from another repository that bundles npm (Debian's npm would conflict with it).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core; no browser download.
if [ -f "$here/tests/browser/package.json" ] && { [ ! -d "$here/tests/browser/node_modules/playwright-core" ] || [ ! -d "$here/tests/browser/node_modules/@axe-core/playwright" ]; }; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --loglevel=error)
fi
