#!/usr/bin/env bash
# Runs a test program under a virtual X server of its own with a pinned
# screen (1280x1024, 24 bits, 96 dpi; QM_XVFB_SCREEN gives another, as
# 1366x768x24 for a laptop's) and ends the server after it; the program's
# exit status is the script's.
#   tests/support/run-on-xvfb.sh <program> [arguments...]
# The server takes the first free display number itself and writes it to a
# pipe once it accepts connections (-displayfd), so any number of these
# start at once without racing for a number. Only a client that holds the
# cookie of the run's own authority file may connect.
set -u

folder="$(mktemp -d "${TMPDIR:-/tmp}/qmxvfb.XXXXXX")" || exit 1
server=""
cleanup() {
    if [[ -n "$server" ]]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$folder"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
auth="$folder/authority"
# The server takes every cookie of its file, whatever display an entry names;
# the client looks its display's entry up, added once the number is known.
xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null
exec {numbers}< <(exec Xvfb -displayfd 1 -auth "$auth" -nolisten tcp \
    -screen 0 "${QM_XVFB_SCREEN:-1280x1024x24}" -dpi 96 2>"$folder/server.log")
server=$!
display=""
if ! read -r -t 60 display <&"$numbers" || [[ -z "$display" ]]; then
    echo "The virtual X server did not start:" >&2
    cat "$folder/server.log" >&2
    exit 1
fi
xauth -q -f "$auth" add ":$display" . "$cookie"

DISPLAY=":$display" XAUTHORITY="$auth" "$@"
status=$?
exit "$status"
