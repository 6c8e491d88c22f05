#!/usr/bin/env bash
# The full fault sweep of the service programs: every call of each class
# (write, sync, rename, open for writing, read, close) that one run of
# QMAnalyser and of QMRender makes on its files fails in turn, alone and
# lasting from that call on, and so does every read of an analysis that
# QMAnalyser finds kept. The tests in ctest fail the first and last calls of
# a run and an even spread between them; this runs them all, which takes
# far longer. Uses the build folder given (default: build).
#   scripts/iofault_sweep.sh [build-folder] [extra gtest arguments...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
export QM_IOFAULT_EVERY=1
cd "$build/tests"
status=0
./services_qmanalyser_test_qmanalyser_iofaults --gtest_filter='EveryCall/*:*KeptAnalysis*' "$@" || status=1
./services_qmrender_test_qmrender --gtest_filter='EveryCall/*' "$@" || status=1
exit $status
