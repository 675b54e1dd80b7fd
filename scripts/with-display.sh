#!/usr/bin/env bash
# Runs a command with a display: the current one if there is one, else a private Xvfb with
# openbox as its window manager (so focus, closing and the work area behave as on a desktop).
#   --own   always a private display, even when there is one: each GUI test gets its own, so that
#           tests pressing keys and taking screenshots run side by side without seeing each other.
# Without Xvfb and openbox the command runs with no display (GUI tests then report themselves
# as skipped).
set -euo pipefail
own=0
if [[ "${1:-}" == "--own" ]]; then own=1; shift; fi
if [[ -n "${DISPLAY:-}" && $own -eq 0 ]]; then exec "$@"; fi
if ! command -v Xvfb >/dev/null || ! command -v openbox >/dev/null; then
    echo "with-display.sh: Xvfb or openbox is missing; running without a display" >&2
    unset DISPLAY
    exec "$@"
fi

state=$(mktemp -d /tmp/plimo-display-XXXXXX)
xvfb="" wm=""
finish() {
    [[ -n "$wm" ]] && kill "$wm" 2>/dev/null
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$state"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Xvfb picks a free display number itself and writes it once it accepts connections, so that
# scripts starting side by side never race for the same number.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$state/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 600); do
    [[ -s "$state/display" ]] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
if [[ ! -s "$state/display" ]]; then
    echo "with-display.sh: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$state/display")"

# The window manager is ready once it has claimed the root window. Tried again should it end
# before that: without it, focus and closing do not behave as on a desktop.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
for attempt in 1 2 3; do
    openbox >>"$state/openbox.log" 2>&1 &
    wm=$!
    for _ in $(seq 600); do
        wm_ready && break
        kill -0 "$wm" 2>/dev/null || break
        sleep 0.05
    done
    wm_ready && kill -0 "$wm" 2>/dev/null && break
    kill "$wm" 2>/dev/null || true
    wm=""
done
if [[ -z "$wm" ]]; then
    echo "with-display.sh: openbox did not start on $DISPLAY:" >&2
    cat "$state/openbox.log" >&2
    exit 1
fi

status=0
"$@" || status=$?
exit $status
