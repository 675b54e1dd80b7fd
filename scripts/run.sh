#!/usr/bin/env bash
# Installs what is missing, builds, and runs Plimo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build
app="$root/build/Plimo.app/Contents/MacOS/plimo"
# Without a display of its own (a server over SSH), Plimo gets a private one.
if [[ -z "${DISPLAY:-}" ]]; then
    echo "No display: Plimo runs on a private Xvfb (scripts/with-display.sh)." >&2
    exec scripts/with-display.sh "$app" "$@"
fi
exec "$app" "$@"
