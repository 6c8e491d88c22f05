#!/usr/bin/env bash
# The player's self-check on a machine without a display: under a virtual X
# server with a window manager, the player opens the audio file and its
# filter realisation on the null audio device, Space plays them to their
# end, and a screenshot of the window (taken while playing) and the sound the
# device played are kept. Exits with 0 only when that sound is not silent.
# The player's settings of this run live in a temporary folder, so the
# user's own are not touched; Ctrl+C leaves nothing behind but the results.
#   scripts/selfcheck.sh <player> <audio> <realisation> <results-folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
player="$1" audio="$2" realisation="$3" results="$4"

# The tools it drives the window with (scripts/packages.txt names them).
for tool in xvfb-run:xvfb xauth:xauth openbox:openbox xdotool:xdotool import:imagemagick xprop:x11-utils; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        echo "Self-check failed: ${tool%%:*} is missing (package ${tool##*:}); ./run.sh installs it." >&2
        exit 1
    fi
done

# Under the virtual X server, with the X authority kept in a folder of our
# own: xvfb-run removes a folder it makes itself only when it ends normally.
# xvfb-run hands the authority file's path to the server unquoted, so the
# folder is made where no white space can reach its path.
if [[ -z "${QM_SELFCHECK_WORK:-}" ]]; then
    base="${TMPDIR:-/tmp}"
    [[ "$base" =~ [[:space:]] ]] && base=/tmp
    work="$(mktemp -d "$base/quimer-selfcheck.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    touch "$work/Xauthority"
    mkdir -p "$results"
    status=0
    QM_SELFCHECK_WORK="$work" xvfb-run -a -f "$work/Xauthority" -s "-screen 0 1280x1024x24" \
        "$here/selfcheck.sh" "$@" || status=$?
    exit "$status"
fi
work="$QM_SELFCHECK_WORK"
screenshot="$results/window.png"
sound="$results/played.wav"
rm -f "$screenshot" "$sound"

pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap finish EXIT

# Waits up to the given seconds for the command to succeed.
within() {
    local seconds="$1"
    shift
    for ((i = 0; i < seconds * 4; ++i)); do
        "$@" && return 0
        sleep 0.25
    done
    return 1
}

# The byte offset of a WAV file's sample data.
dataOffset() {
    local file="$1" offset=12 id size
    while :; do
        id="$(dd if="$file" bs=1 skip="$offset" count=4 2>/dev/null)"
        size="$(od -An -t u4 -j $((offset + 4)) -N 4 "$file" | tr -d ' ')"
        [[ -n "$size" ]] || return 1
        if [[ "$id" == data ]]; then
            echo $((offset + 8))
            return 0
        fi
        offset=$((offset + 8 + size + size % 2))
    done
}

# The largest magnitude of the 32-bit float samples.
peak() {
    local offset
    offset="$(dataOffset "$1")" || { echo 0; return; }
    od -An -v -f -j "$offset" "$1" |
        awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { printf "%g\n", m + 0 }'
}

fileSize() { stat -c %s "$1" 2>/dev/null || echo 0; }

# The first start of a player on the null device, without the splash.
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME/Quimer/Quimer 3.7"
printf '%s\n' "[EqualiserOptions]" "ShowSplash=0" "RestoreFiles=0" "[DriverOptions]" "CurrentDriver=null" \
    >"$XDG_CONFIG_HOME/Quimer/Quimer 3.7/QuimerDemo.ini"
export QM_AUDIO_NULL_RECORDING="$sound"

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
within 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' ||
    echo "Note: no window manager runs; the keyboard focus may not reach the player."
"$player" "$audio" "$realisation" &
player_pid=$!
pids+=("$player_pid")

window=""
findWindow() { window="$(xdotool search --onlyvisible --name '^Quimer Player$' 2>/dev/null | head -1)"; [[ -n "$window" ]]; }
if ! within 60 findWindow; then
    echo "Self-check failed: the player's window did not appear." >&2
    exit 1
fi
echo "The player's window is up; playing $audio."
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key --clearmodifiers space
if ! within 60 test -s "$sound"; then
    echo "Self-check failed: Space did not start playback (nothing reached the null device)." >&2
    exit 1
fi

# Playing: the window is photographed a few seconds in, then the sound runs
# to its end (the recording stops growing).
sleep 4
import -window "$window" "$screenshot" 2>/dev/null || import -window root "$screenshot"
last=-1
steady=0
for ((i = 0; i < 600 && steady < 3; ++i)); do
    size="$(fileSize "$sound")"
    if [[ "$size" == "$last" ]]; then ((++steady)); else steady=0; fi
    last="$size"
    sleep 1
done
xdotool key --window "$window" F4 2>/dev/null || true
within 10 sh -c "! kill -0 $player_pid 2>/dev/null" || true

level="$(peak "$sound")"
echo "Screenshot of the window: $screenshot"
echo "Sound played:             $sound (peak $level of full scale)"
if awk -v v="$level" 'BEGIN { exit !(v > 0.0001) }'; then
    echo "Self-check passed: the demo session played and was heard."
    exit 0
fi
echo "Self-check failed: the played sound is silent." >&2
exit 1
