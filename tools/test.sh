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

# The page follows its ESLint and Prettier settings.
(cd apps/quorvane/frontend && npm run lint)

# The asan preset (CMakePresets.json): build/asan, sanitizers, warnings as errors.
jobs=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

if [ -x tools/fuzz.sh ]; then
    tools/fuzz.sh
fi
if [ -f apps/quorvane/frontend/package.json ]; then
    (cd apps/quorvane/frontend && npm test --silent)
fi
echo "all tests passed"
