#!/usr/bin/env bash
# Installs what is missing, builds the player, its service programs, the DSP
# module and the demo session maker (the tests and benchmarks are left to
# ./test.sh), makes the demo session on the first run and starts the player
# (it starts the service programs from build/stage/bin).
#   ./run.sh            on a desktop
#   ./run.sh --xvfb     under a virtual X server, for a machine without one
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
xvfb=0
args=()
for arg in "$@"; do
    if [[ "$arg" == "--xvfb" ]]; then
        xvfb=1
    else
        args+=("$arg")
    fi
done

if ((!xvfb)) && [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display: this machine shows no windows (DISPLAY and WAYLAND_DISPLAY are not set)."
    echo "Run the player under a virtual X server with:  ./run.sh --xvfb"
    echo "or start it from a desktop session with:       ./run.sh"
    exit 1
fi

QM_BUILD_TARGETS="QuimerDemo QMPlayer QMRender QMUtil QMAnalyser qmdsp QMDemoSession" \
    "$root/scripts/setup.sh" "$root/build" Release
stage="$root/build/stage"
player="$stage/bin/QuimerDemo"
if [[ ! -x "$player" ]]; then
    echo "The player program was not built into $stage/bin." >&2
    exit 1
fi
for service in QMPlayer QMRender QMUtil; do
    [[ -x "$stage/bin/$service" ]] || echo "Note: $service was not built; the player runs without it."
done
# The demo session: made once in the user's data folder, found there later.
data="${XDG_DATA_HOME:-}"
[[ "$data" == /* ]] || data="$HOME/.local/share"
demo="$data/Quimer/Quimer 3.7/Demo"
echo "The demo session (open it with File > Open, then press Space to play):"
if ! "$stage/bin/QMDemoSession" "$demo" | grep -e '^Audio file' -e '^Filter realisation file'; then
    echo "Note: the demo session could not be made in $demo." >&2
fi
if ! ls /dev/snd/pcmC*p >/dev/null 2>&1; then
    echo "No sound card found: choose the \"null\" device in the driver options; it plays silently."
fi

if ((xvfb)); then
    echo "Starting the player under Xvfb (no window is visible; close it with Ctrl+C)."
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$player" "${args[@]}"
fi
exec "$player" "${args[@]}"
