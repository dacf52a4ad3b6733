#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzz targets for a fixed time, and the page's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

# Every C++ file follows the repository's .clang-format.
unformatted=$(git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run 2>&1 | grep -o '^[^:]*: warning' | cut -d: -f1 | sort -u || true)
if [ -n "$unformatted" ]; then
    echo "these files need clang-format -i:"
    echo "$unformatted"
    exit 1
fi

jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ -x tools/fuzz.sh ]; then
    tools/fuzz.sh
fi
if [ -f apps/quorvane/frontend/package.json ]; then
    (cd apps/quorvane/frontend && npm test --silent)
fi
echo "all tests passed"
