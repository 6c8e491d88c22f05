#!/usr/bin/env bash
# Installs what is missing, builds the system and starts the player.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/setup.sh" "$root/build" Release
stage="$root/build/stage"
if [[ -x "$stage/bin/QuimerDemo" ]]; then
    exec "$stage/bin/QuimerDemo" "$@"
fi
echo
echo "Built into $stage:"
find "$stage" -mindepth 1 -maxdepth 2 | sed "s|^$stage/|  |" | sort
echo "The player program is not part of this build yet."
