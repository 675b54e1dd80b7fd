#!/usr/bin/env bash
# Runs a command with a display: the current one if there is one, else a private Xvfb with
# openbox as its window manager (so focus, closing and the work area behave as on a desktop).
set -euo pipefail
if [[ -n "${DISPLAY:-}" ]]; then exec "$@"; fi
for n in $(seq 90 130); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break
done
Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$n"
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5
status=0
"$@" || status=$?
kill "$wm" "$xvfb" 2>/dev/null || true
wait 2>/dev/null || true
exit $status
