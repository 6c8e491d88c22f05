#!/usr/bin/env bash
# Installs the packages of scripts/packages.txt that dpkg does not report as
# installed, then configures and builds one build folder: every target, or
# only those QM_BUILD_TARGETS names (separated by spaces).
#   scripts/setup.sh <build-folder> <build-type> [extra cmake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

install_missing() {
    local missing=()
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done < "$here/packages.txt"
    if ((${#missing[@]})); then
        local sudo=""
        [[ $(id -u) -ne 0 ]] && sudo="sudo"
        echo "Installing: ${missing[*]}"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

build() {
    local dir="$1" type="$2"
    shift 2
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
    local targets=()
    for target in ${QM_BUILD_TARGETS:-}; do
        targets+=(--target "$target")
    done
    cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

install_missing
if (($#)); then
    build "$@"
fi
