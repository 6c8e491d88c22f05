#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a release
# build and once in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# QM_SKIP_SANITIZERS=1 skips the second build (quicker local runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs="$(nproc)"
# Tests spend most of their time waiting (on service programs, windows,
# the null device's clock), so twice as many run beside each other as there
# are cores; they are written to pass beside another suite, and those that
# judge real-time sound still run alone.
test_jobs=$((2 * jobs))

# Each phase says when it ended, in seconds since the start.
phase() { echo "== $1 done after ${SECONDS}s"; }

"$root/scripts/setup.sh" "$root/build" Release
phase "release build"

# The next build compiles at low priority while the tests of the previous
# one run, since those leave cores idle while they wait on services and
# windows (as does the fuzz regression run beside the last tests). It runs
# in a process group of its own (its id in background_pid), which goes with
# the script on any exit; its output is shown when it fails.
background_pid=""
background() {
    local log="$1"
    shift
    setsid nice -n 19 "$@" >"$log" 2>&1 &
    background_pid=$!
}
trap '[[ -n "$background_pid" ]] && { kill -- "-$background_pid" || kill "$background_pid"; } 2>/dev/null; true' EXIT
finish() {
    local log="$1" what="$2"
    if ! wait "$background_pid"; then
        background_pid=""
        cat "$log"
        echo "$what failed" >&2
        exit 1
    fi
    background_pid=""
}

# The tests of a build folder run in two ctest runs: those labelled "alone"
# (they judge what a real-time device heard, which a fully loaded machine
# can starve) one at a time with no other test beside them, and the others
# side by side. Low-priority work in the background takes the cores the
# alone tests leave idle. Each run's log is kept as LastTest-<run>.log; when
# tests failed, the gist of why ends the output, where a reader of its last
# lines finds it. A test without a time limit fails the run before any
# test starts.
tests_failed=0
begin_tests() {
    "$root/scripts/check-time-limits.sh" "$1"
    rm -f "$1"/Testing/Temporary/LastTest*.log
    tests_failed=0
}
ctest_run() {
    local build="$1" run="$2"
    shift 2
    local log="$build/Testing/Temporary/LastTest.log"
    (cd "$build" && ctest --output-on-failure "$@") || tests_failed=1
    if [[ -f "$log" ]]; then
        mv "$log" "${log%.log}-$run.log"
    fi
}
alone_tests() { ctest_run "$1" alone -L '^alone$'; }
other_tests() { ctest_run "$1" others -j "$test_jobs" -LE '^alone$'; }
end_tests() {
    if ((tests_failed)); then
        echo "== why the tests failed"
        "$root/scripts/failure-digest.sh" "$1"
        exit 1
    fi
}

sanitize=1
[[ "${QM_SKIP_SANITIZERS:-0}" == 1 ]] && sanitize=0
if ((sanitize)); then
    # clang: it compiles the sanitized build in less processor time than
    # GCC, and its libFuzzer gives the same build the fuzz targets the
    # regression run below runs (build-fuzz/, for campaigns, is not needed).
    mkdir -p "$root/build-asan"
    asan_log="$root/build-asan/build.log"
    background "$asan_log" "$root/scripts/setup.sh" "$root/build-asan" Debug \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DQM_SANITIZE=ON -DQM_BUILD_BENCHMARKS=OFF
fi
# The alone tests first, while the sanitizer build compiles.
begin_tests "$root/build"
alone_tests "$root/build"
other_tests "$root/build"
end_tests "$root/build"
phase "release tests"

if ((sanitize)); then
    finish "$asan_log" "the sanitizer build"
    phase "sanitizer build"
    # The sanitizer tests start longest first, by the times the release
    # tests just measured (the same tests, each some times slower): begun
    # late, a long test would run on alone after the rest with the other
    # cores idle. Once the folder has times of its own, ctest keeps those.
    costs=Testing/Temporary/CTestCostData.txt
    if [[ ! -f "$root/build-asan/$costs" && -f "$root/build/$costs" ]]; then
        mkdir -p "$root/build-asan/Testing/Temporary"
        cp "$root/build/$costs" "$root/build-asan/$costs"
    fi
    begin_tests "$root/build-asan"
    other_tests "$root/build-asan"
    # The alone tests last, while the fuzz targets run over their seeds and
    # the inputs that once crashed them (tests/fuzz/run.sh SECONDS fuzzes):
    # nothing else then fills the cores, so its inputs never starve.
    fuzz_log="$root/build-asan/fuzz-regression.log"
    background "$fuzz_log" env QM_FUZZ_BUILD="$root/build-asan" QM_FUZZ_JOBS="$jobs" \
        "$root/tests/fuzz/run.sh"
    alone_tests "$root/build-asan"
    end_tests "$root/build-asan"
    phase "sanitizer tests"
    finish "$fuzz_log" "the fuzz regression run"
    cat "$fuzz_log"
    phase "fuzz regression"
fi
