#!/usr/bin/env bash
# Sets up, builds and starts Quorvane.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/apps/quorvane/backend/quorvane ]; then
    exec build/release/apps/quorvane/backend/quorvane "$@"
fi
echo "run: the desktop application is not part of this build yet; the libraries were built."
