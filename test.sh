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
# windows. It runs in a process group of its own (its id in background_pid),
# which goes with the script on any exit; its output is shown when it fails.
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

# Runs the tests of a build folder; when some fail, the gist of why ends
# the output, where a reader of its last lines finds it. A test without a
# time limit fails the run before any test starts. The tests labelled
# "alone" run first, one at a time, while the build in the background
# takes the idle cores at its low priority: run last, they would leave all
# but one core idle once that build has ended. Their log is kept beside the
# others' for the gist.
run_tests() {
    "$root/scripts/check-time-limits.sh" "$1"
    local temp="$1/Testing/Temporary" failed=0
    rm -f "$temp/LastTest-alone.log" "$temp/LastTest.log"
    (cd "$1" && ctest --output-on-failure -L '^alone$') || failed=1
    [[ -f "$temp/LastTest.log" ]] && mv "$temp/LastTest.log" "$temp/LastTest-alone.log"
    (cd "$1" && ctest --output-on-failure -j "$test_jobs" -LE '^alone$') || failed=1
    if ((failed)); then
        echo "== why the tests failed"
        "$root/scripts/failure-digest.sh" "$1"
        exit 1
    fi
}

sanitize=1
[[ "${QM_SKIP_SANITIZERS:-0}" == 1 ]] && sanitize=0
if ((sanitize)); then
    mkdir -p "$root/build-asan"
    asan_log="$root/build-asan/build.log"
    background "$asan_log" "$root/scripts/setup.sh" "$root/build-asan" Debug \
        -DQM_SANITIZE=ON -DQM_BUILD_BENCHMARKS=OFF
fi
run_tests "$root/build"
phase "release tests"

if ((sanitize)); then
    finish "$asan_log" "the sanitizer build"
    phase "sanitizer build"
    mkdir -p "$root/build-fuzz"
    fuzz_log="$root/build-fuzz/build.log"
    background "$fuzz_log" env QM_FUZZ_JOBS="$jobs" "$root/tests/fuzz/run.sh" build
    # The sanitizer tests start longest first, by the times the release
    # tests just measured (the same tests, each some times slower): begun
    # late, a long test would run on alone after the rest with the other
    # cores idle. Once the folder has times of its own, ctest keeps those.
    costs=Testing/Temporary/CTestCostData.txt
    if [[ ! -f "$root/build-asan/$costs" && -f "$root/build/$costs" ]]; then
        mkdir -p "$root/build-asan/Testing/Temporary"
        cp "$root/build/$costs" "$root/build-asan/$costs"
    fi
    run_tests "$root/build-asan"
    phase "sanitizer tests"
    finish "$fuzz_log" "the fuzz build"
    # The fuzz targets over their seeds and the inputs that once crashed
    # them: a regression run of seconds (tests/fuzz/run.sh SECONDS fuzzes).
    QM_FUZZ_JOBS="$jobs" "$root/tests/fuzz/run.sh"
    phase "fuzz regression"
fi
