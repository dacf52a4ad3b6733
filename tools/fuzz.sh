#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang, build/fuzz) and runs each for a fixed time over its
# committed seed corpus (libs/uastack/fuzz/corpus/<target>/). Fails on any crash, leak or hang.
#   FUZZ_SECONDS=60 tools/fuzz.sh      run longer
#   tools/fuzz.sh --make-corpus        regenerate the seed corpus
# (Tests stay configured, though only the fuzz targets are built, so that every CMake fragment
# sees its usual options.)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
build=build/fuzz
corpus_root=libs/uastack/fuzz/corpus
targets=(message_decoder chunk_assembler server_connection)

cmake --preset fuzz >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
cmake --build --preset fuzz -j "${FUZZ_JOBS:-3}" \
    --target uastack_fuzz_make_corpus $(printf 'uastack_fuzz_%s ' "${targets[@]}")

fuzz_bin() { find "$build" -name "uastack_fuzz_$1" -type f -perm -u+x | head -n 1; }

if [ "${1:-}" = "--make-corpus" ]; then
    "$(fuzz_bin make_corpus)" "$corpus_root"
    exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
    bin=$(realpath "$(fuzz_bin "$target")")
    work=$(mktemp -d)
    cp "$corpus_root/$target"/* "$work/"
    echo "fuzz: $target for ${seconds}s"
    # New inputs go to a scratch copy so the committed corpus stays as it is.
    if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -artifact_prefix="$build/$target-" -print_final_stats=1 "$work" 2>"$work.log"; then
        tail -n 60 "$work.log"
        echo "fuzz: $target FAILED (the input is in $build/$target-*)"
        exit 1
    fi
    grep -E "stat::number_of_executed_units" "$work.log" || true
    rm -rf "$work" "$work.log"
done
echo "fuzz: all targets ran clean"
