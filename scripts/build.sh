#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh <dir> [cmake options...] [-- targets...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
opts=(); targets=()
while (($#)); do
    if [[ "$1" == "--" ]]; then shift; targets=("$@"); break; fi
    opts+=("$1"); shift
done
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$root" -B "$root/$dir" -G Ninja "${opts[@]}" >/dev/null
if ((${#targets[@]})); then
    cmake --build "$root/$dir" --parallel "$(nproc)" --target "${targets[@]}"
else
    cmake --build "$root/$dir" --parallel "$(nproc)"
fi
