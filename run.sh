#!/usr/bin/env bash
# Installs what is missing, builds the player, its service programs, the DSP
# module and the demo session maker (the tests and benchmarks are left to
# ./test.sh) in one build call, makes the demo session when it is missing and
# starts the player (it starts the service programs from build/stage/bin).
#   ./run.sh                      on a desktop; the first run opens the demo
#                                 session, later runs the last session
#   ./run.sh AUDIO REALISATION    opens that audio file with its filter
#                                 realisation (".qmfr")
#   ./run.sh --xvfb               a self-check for a machine without a display:
#                                 plays the demo session on the null device
#                                 under a virtual X server and keeps a
#                                 screenshot and the played sound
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
    echo "Check the player under a virtual X server with:  ./run.sh --xvfb"
    echo "or start it from a desktop session with:         ./run.sh"
    exit 1
fi

QM_BUILD_TARGETS="qmrun" "$root/scripts/setup.sh" "$root/build" Release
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
audio=""
realisation=""
if made="$("$stage/bin/QMDemoSession" "$demo")"; then
    audio="$(sed -n 's/^Audio file: *//p' <<<"$made")"
    realisation="$(sed -n 's/^Filter realisation file: *//p' <<<"$made")"
    echo "The demo session:"
    echo "  audio file:              $audio"
    echo "  filter realisation file: $realisation"
else
    echo "Note: the demo session could not be made in $demo." >&2
fi

if ((xvfb)); then
    [[ -n "$audio" ]] || exit 1
    exec "$root/scripts/selfcheck.sh" "$player" "$audio" "$realisation" "$root/build/selfcheck"
fi

# The first run (the player has written no settings yet) opens the demo
# session; later runs reopen the last session themselves.
config="${XDG_CONFIG_HOME:-}"
[[ "$config" == /* ]] || config="$HOME/.config"
if ((${#args[@]} == 0)) && [[ -n "$audio" && ! -e "$config/Quimer/Quimer 3.7/QuimerDemo.ini" ]]; then
    args=("$audio" "$realisation")
    echo "Opening the demo session: press Space to play it."
fi
# The hint to choose the null device is given only while another device is
# chosen (or none yet).
settings="$config/Quimer/Quimer 3.7/QuimerDemo.ini"
if ! ls /dev/snd/pcmC*p >/dev/null 2>&1 && ! grep -qE '^[[:space:]]*CurrentDriver[[:space:]]*=[[:space:]]*null[[:space:]]*$' "$settings" 2>/dev/null; then
    echo "No sound card found: choose the \"null\" device in the driver options; it plays silently."
fi
exec "$player" "${args[@]}"
