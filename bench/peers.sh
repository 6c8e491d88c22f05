#!/usr/bin/env bash
# Times this project's render chain beside ffmpeg's afir (double precision,
# the same 8192-tap response) followed by alimiter, on one stereo file of
# pink noise at -6 dBFS peak raised by 12 dB of gain ahead of both limiters,
# one thread each, in the same run; prints the CPU seconds of each and the
# true peak of each output (ffmpeg's ebur128 with peak=true), beside the
# sample and 4x-interpolated peaks of the render helper's own meter.
#
# Usage: bench/peers.sh [build folder]   (default: build)
# Environment: QM_PEERS_SECONDS (default 600) sets the file's length;
# QM_PEERS_NO_INSTALL=1 skips installing ffmpeg when it is missing (the
# ffmpeg side and the true peaks are then left out).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tool=$build/bench/engine_render_tool
seconds=${QM_PEERS_SECONDS:-600}
rate=44100
gain=12
ceiling=0.97   # the chain's final ceiling, -0.26 dBFS

if [ ! -x "$tool" ]; then
    echo "missing $tool: build the benchmarks first (cmake --build $build --target engine_render_tool)" >&2
    exit 1
fi

if ! command -v ffmpeg >/dev/null 2>&1 && [ "${QM_PEERS_NO_INSTALL:-0}" != 1 ]; then
    echo "ffmpeg is missing: installing it"
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq && apt-get install -y -qq ffmpeg
    else
        sudo apt-get update -qq && sudo apt-get install -y -qq ffmpeg
    fi
fi
have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1

work=$(mktemp -d "${TMPDIR:-/tmp}/qmpeers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# CPU seconds (user + system) of a command, its output discarded.
cpu_seconds() {
    local TIMEFORMAT='%3U %3S'
    local times
    times=$( { time "$@" >/dev/null 2>"$work/stderr" ; } 2>&1 ) || {
        cat "$work/stderr" >&2
        return 1
    }
    echo "$times" | awk '{ printf "%.2f", $1 + $2 }'
}

# True peak (dBFS) of a file by ffmpeg's EBU R128 meter.
true_peak() {
    ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 |
        awk '/True peak:/ { found = 1 } found && /Peak:/ { print $2; exit }'
}

frames=$((seconds * rate))
echo "material: $seconds s of stereo pink noise at $rate Hz, -6 dBFS peak, +$gain dB ahead of the limiters"
"$tool" noise "$work/in.wav" "$seconds" -6 >/dev/null
"$tool" design "$work/design.qmir" "$frames" >/dev/null

ours=$(cpu_seconds "$tool" render "$work/in.wav" "$work/design.qmir" "$work/ours.wav" "$gain")
read -r ours_sample ours_4x < <("$tool" peak "$work/ours.wav" | tail -n 1)
ours_peak=n/a
theirs=n/a
theirs_peak=n/a
theirs_sample=n/a
theirs_4x=n/a
if [ "$have_ffmpeg" = 1 ]; then
    # Whichever option turns the response's normalisation off in this ffmpeg.
    afir_help=$(ffmpeg -hide_banner -h filter=afir 2>/dev/null || true)
    afir="afir"
    if grep -q ' irnorm ' <<<"$afir_help"; then
        afir="afir=irnorm=-1"
    elif grep -q ' gtype ' <<<"$afir_help"; then
        afir="afir=gtype=none"
    fi
    if grep -q ' precision ' <<<"$afir_help"; then
        afir="$afir:precision=double"
    fi
    theirs=$(cpu_seconds ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 \
        -filter_complex_threads 1 -i "$work/in.wav" -i "$work/design.qmir.ir.wav" \
        -filter_complex "[0:a]volume=${gain}dB[g];[g][1:a]${afir}[f];[f]alimiter=limit=${ceiling}:level=0[o]" \
        -map "[o]" -c:a pcm_f32le -y "$work/ffmpeg.wav")
    ours_peak=$(true_peak "$work/ours.wav")
    theirs_peak=$(true_peak "$work/ffmpeg.wav")
    read -r theirs_sample theirs_4x < <("$tool" peak "$work/ffmpeg.wav" | tail -n 1)
fi

row='%-40s %8s %14s %14s %14s\n'
printf "\n$row" "chain (one thread)" "CPU s" "ebur128 TP" "sample peak" "4x peak"
printf "$row" "this project: render (4 convolutions," "$ours" "$ours_peak" "$ours_sample" "$ours_4x"
printf '%-40s\n' "  two-band limiter, oversampled peaks)"
printf "$row" "ffmpeg: afir (double) + alimiter" "$theirs" "$theirs_peak" "$theirs_sample" "$theirs_4x"
awk -v s="$seconds" -v c="$ours" 'BEGIN { if (c > 0) printf "\nthis project: %.1f x real time per core\n", s / c }'
echo "peaks in dBFS; ceiling of this chain: $ceiling (-0.26 dBFS)"
