#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer (build-tsan/, or the folder
# given) and runs them one program after another: the locks and threads of
# the runtime, the service transport and frame, the analysis of one file by
# two opens at once, the engine's supervision of its services, the design's
# update thread, the audio devices and the player. Every process they start (the service programs too) is built the
# same way and writes its reports to <build>/tsan/report.<pid>.
#   scripts/tsan.sh [build-folder]
# Ends with status 1 when a test program failed or the sanitizer reported
# anything (a race, or a crash it caught).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-$root/build-tsan}"

tests=(
    common_test_cosync
    common_test_cofilelock
    common_test_coparallel
    common_test_coservice
    engine_analysis_test_qmadocument
    engine_session_test_qmsflatrealisation
    engine_processing_test_qmslimiter
    engine_processing_test_qmsdesignupdater
    engine_processing_test_qmsreadahead
    engine_processing_test_qmswavestream
    engine_processing_test_qmswavestream_fillthread
    engine_session_test_qmsservices
    engine_session_test_qmsquimerapp_supervision
    platform_test_audiodevice
    services_frame_test_qmserviceframe
    services_qmplayer_test_qmscoreaudio
    services_qmplayer_test_qmsdriver
    services_qmplayer_test_qmplayer
)

QM_BUILD_TARGETS="${tests[*]}" "$here/setup.sh" "$build" RelWithDebInfo \
    -DQM_SANITIZE=thread -DQM_BUILD_BENCHMARKS=OFF

reports="$build/tsan"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
failed=()
for test in "${tests[@]}"; do
    echo "== $test"
    if ! (cd "$build/tests" && "./$test" >"$reports/$test.log" 2>&1); then
        failed+=("$test")
        tail -n 30 "$reports/$test.log"
    fi
done

# Every report counts: the warnings (a race, a lock order) and the errors
# (a crash the runtime caught: "==<pid>==ERROR: ThreadSanitizer: SEGV ...").
pattern='^(==[0-9]+==)?(WARNING|ERROR): [A-Za-z]*Sanitizer'
found=$(cat "$reports"/report.* 2>/dev/null | grep -cE "$pattern" || true)
if ((found > 0)); then
    grep -HE "$pattern" "$reports"/report.* | head -n 40
fi
echo "== $found sanitizer reports in $reports; failed test programs: ${failed[*]:-none}"
((found == 0 && ${#failed[@]} == 0))
