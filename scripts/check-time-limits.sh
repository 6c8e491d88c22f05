#!/usr/bin/env bash
# Fails, naming them, when tests of a build folder have no time limit of
# their own: CTest would let such a test run for 10,000,000 s (its default
# without a dashboard configuration), so one that waits for what never comes
# would hold the test command instead of failing it. Every test is given one
# where it is registered (tests/CMakeLists.txt); a test added by hand with
# add_test must set its TIMEOUT property too.
#   scripts/check-time-limits.sh <build-folder>
set -euo pipefail
build="${1:?usage: check-time-limits.sh BUILD_DIR}"
# The tests as CTest would run them (the gtest programs listed by their own
# tests), each with its properties; a limit of 0 is none.
listing="$(cd "$build" && ctest --show-only=json-v1)"
without="$(jq -r '.tests[]
    | select(([.properties[]? | select(.name == "TIMEOUT") | .value][0] // 0) <= 0)
    | .name' <<<"$listing")"
if [[ -n "$without" ]]; then
    echo "These tests of $build have no time limit (give each a TIMEOUT property where it is added):" >&2
    sed 's/^/    /' <<<"$without" >&2
    exit 1
fi
echo "Every test of $build has a time limit ($(jq '.tests | length' <<<"$listing") tests)."
