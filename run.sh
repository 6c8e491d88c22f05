#!/usr/bin/env bash
# Installs what is missing, builds the system and starts the player with its
# service programs (the player starts them from build/stage/bin).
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
if ! ls /dev/snd/pcmC*p >/dev/null 2>&1; then
    echo "No sound card found: choose the \"null\" device in the driver options; it plays silently."
fi

if ((xvfb)); then
    echo "Starting the player under Xvfb (no window is visible; close it with Ctrl+C)."
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$player" "${args[@]}"
fi
exec "$player" "${args[@]}"
