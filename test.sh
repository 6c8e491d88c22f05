#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a release
# build and once in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# QM_SKIP_SANITIZERS=1 skips the second build (quicker local runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
jobs="$(nproc)"

# Each phase says when it ended, in seconds since the start.
phase() { echo "== $1 done after ${SECONDS}s"; }

"$root/scripts/setup.sh" "$root/build" Release
phase "release build"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")
phase "release tests"

if [[ "${QM_SKIP_SANITIZERS:-0}" != 1 ]]; then
    "$root/scripts/setup.sh" "$root/build-asan" Debug -DQM_SANITIZE=ON -DQM_BUILD_BENCHMARKS=OFF
    phase "sanitizer build"
    (cd "$root/build-asan" && ctest --output-on-failure -j "$jobs")
    phase "sanitizer tests"
    # The fuzz targets over their seeds and the inputs that once crashed
    # them: a regression run of seconds (tests/fuzz/run.sh SECONDS fuzzes).
    QM_FUZZ_JOBS="$jobs" "$root/tests/fuzz/run.sh"
    phase "fuzz regression"
fi
