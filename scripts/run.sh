#!/usr/bin/env bash
# Installs what is missing, builds, and runs Plimo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build
app="$root/build/Plimo.app/Contents/MacOS/plimo"
# Until Plimo installs its camera extension itself, run it here beside Plimo, so that a video
# application (build/bin/plimo-camera-client --window) can open "Plimo Phone Webcam".
ext="$(echo "$root"/build/Plimo.app/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
if [[ -x "$ext" ]] && ! pgrep -u "$(id -u)" -f -x "$ext" >/dev/null; then
    "$ext" &
    ext_pid=$!
    trap 'kill "$ext_pid" 2>/dev/null || true' EXIT
fi
# Without a display of its own (a server over SSH), Plimo gets a private one.
if [[ -z "${DISPLAY:-}" ]]; then
    echo "No display: Plimo runs on a private Xvfb (scripts/with-display.sh)." >&2
    scripts/with-display.sh "$app" "$@"
    exit
fi
"$app" "$@"
