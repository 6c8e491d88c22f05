#!/usr/bin/env bash
# Fails every call of each class (write, sync, rename, open for writing,
# read) that QMUtil makes on a session's files, for every k of a
# realisation, once and lasting from k on; ./test.sh runs a sample of them.
#   scripts/faultsweep.sh [build-folder]
set -euo pipefail
build="${1:-build}"
export QM_IOFAULT_EVERY=1
"$build/tests/services_qmutil_test_qmutilfaults"
