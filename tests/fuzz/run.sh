#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer) in build-fuzz/ and runs them.
#   tests/fuzz/run.sh            regression: every target over its seeds and
#                                over the inputs kept in tests/fuzz/crashes/
#   tests/fuzz/run.sh SECONDS    fuzzes each target for SECONDS, two at a
#                                time; new crash inputs land in
#                                build-fuzz/fuzz/found/<target>/
#   tests/fuzz/run.sh build      only builds them
# QM_FUZZ_JOBS sets the build's parallel jobs and how many targets a
# regression run runs at a time (4 unless set);
# QM_FUZZ_PARALLEL how many targets a campaign fuzzes at a time (2 unless set).
# QM_FUZZ_BUILD names another build folder whose targets a regression run
# runs as they are, without building: the clang build with the sanitizers
# has them (the test command's build-asan/).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-0}"

if [[ -n "${QM_FUZZ_BUILD:-}" ]]; then
    build="$QM_FUZZ_BUILD"
    if [[ "$seconds" != 0 ]]; then
        echo "QM_FUZZ_BUILD is for regression runs: a campaign or a build needs build-fuzz/" >&2
        exit 2
    fi
    if [[ ! -x "$build/fuzz/fuzz_seeds" ]]; then
        echo "$build has no fuzz targets (they are built in a clang build with the sanitizers)" >&2
        exit 2
    fi
else
    build="$root/build-fuzz"
    CC=clang CXX=clang++ QM_BUILD_TARGETS=qmfuzz QM_JOBS="${QM_FUZZ_JOBS:-4}" \
        "$root/scripts/setup.sh" "$build" RelWithDebInfo -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_BUILD_BENCHMARKS=OFF \
        -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link
fi
[[ "$seconds" == build ]] && exit 0

out="$build/fuzz"
rm -rf "$out/seeds"
"$out/fuzz_seeds" "$out/seeds"
targets=()
for program in "$out"/fuzz_*; do
    name="$(basename "$program")"
    [[ "$name" == fuzz_seeds ]] && continue
    targets+=("${name#fuzz_}")
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

if [[ "$seconds" == 0 ]]; then
    # Every run ends: an input that runs longer than input_limit seconds
    # fails the target as a timeout (a copy of it kept beside the log), and
    # a target still running after target_limit seconds is ended and fails.
    # An input takes milliseconds and a target's run seconds; the limits
    # leave room for a machine loaded far beyond its cores.
    input_limit=120
    target_limit=900
    # The targets run side by side, QM_FUZZ_JOBS at a time (most of a
    # target's run is its program's start); each outcome is printed in
    # the targets' order once all have ended.
    regress_one() {
        local name="$1" inputs=("$out/seeds/$1")
        [[ -d "$here/crashes/$name" ]] && inputs+=("$here/crashes/$name")
        local status=0
        timeout --kill-after=30 "$target_limit" "$out/fuzz_$name" -runs=0 -timeout="$input_limit" \
            -artifact_prefix="$out/$name-" "${inputs[@]}" >"$out/$name.log" 2>&1 || status=$?
        echo "$status" >"$out/$name.status"
    }
    running=0
    for name in "${targets[@]}"; do
        rm -f "$out/$name.status"
        regress_one "$name" &
        if ((++running >= ${QM_FUZZ_JOBS:-4})); then
            wait -n || true
            ((running--))
        fi
    done
    wait
    failed=0
    for name in "${targets[@]}"; do
        if [[ "$(cat "$out/$name.status" 2>/dev/null)" == 0 ]]; then
            echo "fuzz regression $name: passed"
        else
            echo "fuzz regression $name: FAILED (see $out/$name.log)"
            failed=1
        fi
    done
    exit "$failed"
fi

# A campaign: each target grows its own corpus from its seeds.
fuzz_one() {
    local name="$1"
    local corpus="$out/corpus/$name" found="$out/found/$name"
    mkdir -p "$corpus" "$found"
    cp -n "$out/seeds/$name"/* "$corpus"/ 2>/dev/null || true
    if "$out/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -artifact_prefix="$found/" "$corpus" >"$out/$name.fuzz.log" 2>&1; then
        echo "fuzz $name: no crash in ${seconds}s ($(ls "$corpus" | wc -l) inputs in the corpus)"
    else
        echo "fuzz $name: CRASH, inputs in $found (log $out/$name.fuzz.log)"
        return 1
    fi
}
status=0
parallel="${QM_FUZZ_PARALLEL:-2}"
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
    pids=()
    for name in "${targets[@]:i:parallel}"; do
        fuzz_one "$name" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
done
exit "$status"
