#!/usr/bin/env bash
# Installs what is missing, builds, and runs Plimo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build
app="$root/build/Plimo.app/Contents/MacOS/plimo"
if [[ ! -x "$app" ]]; then
    echo "Plimo itself is not built yet; the platform layer and its tests are." >&2
    exit 0
fi
exec "$app" "$@"
