#!/usr/bin/env bash
# Installs what is missing, builds, and runs Plimo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build
app="$root/build/Plimo.app/Contents/MacOS/plimo"
# Plimo installs its camera extension itself only from the applications folder; the build folder
# stands for it here, so that Install, Enable and Allow work on this very bundle.
export PLIMO_APPLICATIONS_DIR="${PLIMO_APPLICATIONS_DIR:-$root/build}"
# Without a display of its own (a server over SSH), Plimo gets a private one, kept for as long as
# any Plimo of this bundle runs: Restart starts a new instance before the old one quits.
if [[ -z "${DISPLAY:-}" ]]; then
    echo "No display: Plimo runs on a private Xvfb (scripts/with-display.sh)." >&2
    exec scripts/with-display.sh bash -c '"$0" "$@" || status=$?
        while pgrep -u "$(id -u)" -x plimo >/dev/null; do sleep 1; done
        exit "${status:-0}"' "$app" "$@"
fi
exec "$app" "$@"
