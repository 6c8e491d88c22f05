#!/usr/bin/env bash
# Times this project's render chain beside ffmpeg doing the same work, on one
# stereo file of pink noise at -6 dBFS peak raised by 12 dB of gain ahead of
# both limiters. Both sides do four convolutions with the design's 8192-tap
# responses: the chain's cross-coupled filter stage, and ffmpeg's afir in
# double precision with the 4-channel response A, B, AB, BA (left out = left
# * A + right * BA, right out = left * AB + right * B), followed by alimiter.
# Each side runs on one thread pinned to the same core, the two interleaved
# (which goes first alternates), QM_PEERS_RUNS times each; prints the CPU
# seconds of every run, both medians, the median of the paired ratios
# (chain / ffmpeg), the load average before and after, and the true peak of
# each output (ffmpeg's ebur128 with peak=true) beside the sample and
# 4x-interpolated peaks of the render helper's own meter. Each run also
# times the chain's floor, pinned the same way: the render helper's floor
# command, the same convolutions and two-band limiter over as many frames
# held in memory, without files, envelopes or the stream around them (its
# own CPU seconds of processing); the script prints its median and the
# median of the paired ratios render / floor.
#
# Usage: bench/peers.sh [build folder]   (default: build)
# Environment: QM_PEERS_SECONDS (default 600) sets the file's length;
# QM_PEERS_RUNS (default 5) the runs of each side; QM_PEERS_CORE (default the
# last core) the core both sides are pinned to; QM_PEERS_NO_INSTALL=1 skips
# installing ffmpeg when it is missing (the ffmpeg side, the ratio and the
# true peaks are then left out).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tool=$build/bench/engine_render_tool
seconds=${QM_PEERS_SECONDS:-600}
runs=${QM_PEERS_RUNS:-5}
core=${QM_PEERS_CORE:-$(($(nproc) - 1))}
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

pin=()
if command -v taskset >/dev/null 2>&1; then
    pin=(taskset -c "$core")
else
    echo "taskset is missing: the runs are not pinned" >&2
fi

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

# The median of the numbers given as arguments.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# True peak (dBFS) of a file by ffmpeg's EBU R128 meter.
true_peak() {
    ffmpeg -nostdin -hide_banner -nostats -i "$1" -af ebur128=peak=true -f null - 2>&1 |
        awk '/True peak:/ { found = 1 } found && /Peak:/ { print $2; exit }'
}

frames=$((seconds * rate))
echo "material: $seconds s of stereo pink noise at $rate Hz, -6 dBFS peak, +$gain dB ahead of the limiters"
"$tool" noise "$work/in.wav" "$seconds" -6 >/dev/null
coupling=$("$tool" design "$work/design.qmir" "$frames" | tail -n 1)
echo "design: $coupling, responses A, B, AB, BA of 8192 taps"

ours_run() {
    cpu_seconds "${pin[@]}" "$tool" render "$work/in.wav" "$work/design.qmir" "$work/ours.wav" "$gain"
}

floor_run() {
    "${pin[@]}" "$tool" floor "$work/design.qmir" "$frames" "$gain" | tail -n 1
}

theirs_run() {
    # Whichever option turns the response's normalisation off in this ffmpeg.
    local afir_help afir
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
    # Left and right go to the response channels A, B, AB, BA as left,
    # right, left, right; the four results are summed back into two.
    cpu_seconds "${pin[@]}" ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -filter_threads 1 \
        -filter_complex_threads 1 -i "$work/in.wav" -i "$work/design.qmir.ir.wav" \
        -filter_complex "[0:a]volume=${gain}dB,pan=quad|c0=c0|c1=c1|c2=c0|c3=c1[g];[g][1:a]${afir}[f];[f]pan=stereo|c0=c0+c3|c1=c1+c2[s];[s]alimiter=limit=${ceiling}:level=0[o]" \
        -map "[o]" -c:a pcm_f32le -y "$work/ffmpeg.wav"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ours=()
theirs=()
ratios=()
floors=()
floor_ratios=()
for ((i = 1; i <= runs; ++i)); do
    if [ "$have_ffmpeg" = 1 ]; then
        if ((i % 2)); then
            o=$(ours_run)
            t=$(theirs_run)
        else
            t=$(theirs_run)
            o=$(ours_run)
        fi
        theirs+=("$t")
        ratios+=("$(awk -v o="$o" -v t="$t" 'BEGIN { printf "%.3f", (t > 0 ? o / t : 0) }')")
        echo "run $i: this project $o s, ffmpeg $t s, ratio ${ratios[-1]}"
    else
        o=$(ours_run)
        echo "run $i: this project $o s"
    fi
    ours+=("$o")
    f=$(floor_run)
    floors+=("$f")
    floor_ratios+=("$(awk -v o="$o" -v f="$f" 'BEGIN { printf "%.3f", (f > 0 ? o / f : 0) }')")
    echo "run $i: floor $f s, render / floor ${floor_ratios[-1]}"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

read -r ours_sample ours_4x < <("$tool" peak "$work/ours.wav" | tail -n 1)
ours_median=$(median "${ours[@]}")
ours_peak=n/a
theirs_median=n/a
theirs_peak=n/a
theirs_sample=n/a
theirs_4x=n/a
ratio=n/a
if [ "$have_ffmpeg" = 1 ]; then
    theirs_median=$(median "${theirs[@]}")
    ratio=$(median "${ratios[@]}")
    ours_peak=$(true_peak "$work/ours.wav")
    theirs_peak=$(true_peak "$work/ffmpeg.wav")
    read -r theirs_sample theirs_4x < <("$tool" peak "$work/ffmpeg.wav" | tail -n 1)
fi

row='%-42s %12s %14s %14s %14s\n'
printf "\n$row" "chain (one thread, core $core)" "median CPU s" "ebur128 TP" "sample peak" "4x peak"
printf "$row" "this project: render (4 convolutions," "$ours_median" "$ours_peak" "$ours_sample" "$ours_4x"
printf '%-42s\n' "  two-band limiter, oversampled peaks)"
printf "$row" "ffmpeg: afir (4 channels, double)" "$theirs_median" "$theirs_peak" "$theirs_sample" "$theirs_4x"
printf '%-42s\n' "  + alimiter"
echo
echo "median of the paired ratios (this project / ffmpeg), $runs runs: $ratio"
echo "floor (convolutions and limiter alone, CPU s of processing): median $(median "${floors[@]}"), median of the paired ratios (render / floor): $(median "${floor_ratios[@]}")"
echo "load average before: $load_before, after: $load_after"
awk -v s="$seconds" -v c="$ours_median" 'BEGIN { if (c > 0) printf "this project: %.1f x real time per core\n", s / c }'
echo "peaks in dBFS; ceiling of this chain: $ceiling (-0.26 dBFS)"
