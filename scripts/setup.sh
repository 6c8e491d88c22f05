#!/usr/bin/env bash
# Installs the packages of scripts/packages.txt that dpkg does not report as
# installed, then builds one build folder: every target, or only those
# QM_BUILD_TARGETS names (separated by spaces), in one build call. CMake is
# configured only when the folder is new or was configured with other
# arguments; otherwise the build itself configures again when a CMake file
# changed. When no file of the source tree is newer than the last complete
# build of the same targets in that folder, the build call is left out.
#   scripts/setup.sh <build-folder> <build-type> [extra cmake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

install_missing() {
    local wanted=() missing=() pkg
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        wanted+=("$pkg")
    done < "$here/packages.txt"
    # One query for the whole list: installed packages show "ii".
    local -A installed=()
    local name status
    while read -r name status; do
        [[ "$status" == ii ]] && installed["${name%%:*}"]=1
    done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)
    for pkg in "${wanted[@]}"; do
        [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        local sudo=""
        if [[ $(id -u) -ne 0 ]]; then
            # Without sudo (a Debian installed with a root password has
            # none), say what root must run rather than fail on a missing
            # command.
            if ! command -v sudo >/dev/null 2>&1; then
                echo "These packages are missing: ${missing[*]}" >&2
                echo "Install them as root (for instance after 'su -'), then run this again:" >&2
                echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
                exit 1
            fi
            sudo="sudo"
        fi
        echo "Installing: ${missing[*]}"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# Configures the folder when it has no cache yet, when its cache was left
# by a configure that failed, or when the arguments differ from those of
# its last configure (kept in the folder) or it was made by another
# generator. A folder configured before is configured afresh: CMake refuses
# to switch a cache's generator, a changed compiler makes it drop the cache
# with the options given alongside, and an option left out would keep its
# old value.
configure() {
    local dir="$1"
    shift
    local stamp="$dir/.qm-configure-arguments"
    local arguments
    arguments="$(printf '%s\n' "$root" "$generator" "$@")"
    if [[ -f "$dir/CMakeCache.txt" && -f "$stamp" && "$(cat "$stamp")" == "$arguments" ]]; then
        return 0
    fi
    rm -f "$stamp" "$dir"/.qm-built-*
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    cmake -S "$root" -B "$dir" -G "$generator" "$@"
    printf '%s\n' "$arguments" >"$stamp"
}

# True when the stamp exists and no file of the source tree (build folders
# and the repository's own records aside) changed after it was made.
unchanged_since() {
    local stamp="$1" dir="$2"
    [[ -f "$stamp" ]] || return 1
    local newer
    newer="$(find "$root" \( -path "$root/.git" -o -path "$root/build*" -o -path "$dir" \) -prune \
        -o -newer "$stamp" -print -quit)"
    [[ -z "$newer" ]]
}

build() {
    local dir type="$2"
    dir="$(realpath -m "$1")"
    shift 2
    configure "$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
    local targets=() names="${QM_BUILD_TARGETS:-all}"
    for target in ${QM_BUILD_TARGETS:-}; do
        targets+=(--target "$target")
    done
    # The stamp takes the time the build started, so that a file changed
    # while it runs is built the next time.
    # A list of targets is named by a hash of it, so that the stamp's name
    # stays short however many targets the list holds.
    local stamp="$dir/.qm-built-all"
    if [[ "$names" != all ]]; then
        stamp="$dir/.qm-built-$(printf '%s' "$names" | sha256sum | cut -c1-16)"
    fi
    if unchanged_since "$stamp" "$dir"; then
        echo "Nothing changed since the last build of $names in $dir."
        return 0
    fi
    touch "$stamp.started"
    # Make looks named targets up before the build system checks its
    # globs, so a test file added since the last configure would be
    # unknown: the check runs first. Ninja brings its build file up to date
    # before it looks at any target.
    if ((${#targets[@]})) && [[ "$generator" != Ninja ]]; then
        cmake --build "$dir" --target cmake_check_build_system
    fi
    # QM_JOBS caps the parallel compile jobs (all cores when unset).
    cmake --build "$dir" -j "${QM_JOBS:-$(nproc)}" "${targets[@]}"
    mv "$stamp.started" "$stamp"
}

install_missing
# Ninja starts a program's compiles while the libraries it links are still
# being built and adds little work of its own per target, where Make runs
# each target's steps after all of its dependencies: a whole build keeps
# every core busy to its end. It is in packages.txt, so it is chosen once
# the packages are installed; Make stands in where it is missing.
generator="Unix Makefiles"
if command -v ninja >/dev/null 2>&1; then
    generator="Ninja"
fi
if (($#)); then
    build "$@"
fi
