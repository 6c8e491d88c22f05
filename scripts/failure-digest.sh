#!/usr/bin/env bash
# Prints, in a few lines, why the tests of the last ctest run in a build
# folder failed: for each failed test its name, its first failed check with
# the lines that explain it, and the sanitizer's or the timeout's verdict.
# ctest prints every failed test's whole output as it ends, far above the
# end of a long run; this repeats the gist where a reader of the run's last
# lines finds it.
set -euo pipefail
# The test command runs a build's tests in more than one ctest run and
# keeps each run's log as LastTest-<run>.log; a plain ctest run leaves
# LastTest.log.
temp="${1:?usage: failure-digest.sh BUILD_DIR}/Testing/Temporary"
logs=()
for log in "$temp"/LastTest-*.log "$temp/LastTest.log"; do
    [[ -f "$log" ]] && logs+=("$log")
done
((${#logs[@]})) || exit 0
awk '
/^[0-9]+\/[0-9]+ Testing: / { name = $3; out = 0; first = ""; more = 0; verdict = ""; last = ""; running = ""; next }
name == "" { next }
/^Output:$/ { out = 1; next }
/^<end of output>$/ { out = 0; next }
out && more > 0 { first = first "\n    " $0; more--; next }
out && /: Failure$/ && first == "" { first = "  " $0; more = 4; next }
out && /ERROR: (Address|Leak|Memory|Thread)Sanitizer|runtime error:/ && verdict == "" { verdict = "  " $0 }
out && /^\[ RUN      \] / { running = $4 }
out && /^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] / { running = "" }
out && NF > 0 && $0 !~ /^-+$/ { last = $0 }
/^Test time = / { took = $4; next }
/^Test Pass/ { name = ""; next }
/^Test Failed/ {
    print "FAILED " name " after " took " s"
    if (first != "") print first
    if (verdict != "") print verdict
    # Neither a failed check nor a sanitizer: the test was ended (a timeout
    # or a crash); its last line says where it was.
    if (first == "" && verdict == "" && running != "") print "  ended in: " running
    if (first == "" && verdict == "" && last != "") print "  last printed: " last
    name = ""
}
' "${logs[@]}" | head -n 40
