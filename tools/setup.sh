#!/usr/bin/env bash
# Installs, idempotently, everything Quorvane needs to build, run and test on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
    build-essential cmake ninja-build pkg-config python3
    clang libclang-rt-14-dev clang-format
    libboost1.81-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev
    libgtk-4-dev libwebkitgtk-6.0-dev xvfb xauth
    minisign openssl webkit2gtk-driver xdotool xclip
    desktop-file-utils
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
# Node.js may come from elsewhere than Debian (with npm bundled); only ask Debian when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# npm packages of the interoperability tests and of the page, from their lock files.
for dir in tests/interop apps/quorvane/frontend; do
    if [ -f "$dir/package.json" ]; then
        if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
            echo "setup: npm packages of $dir"
            (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
        fi
    fi
done
