#!/usr/bin/env bash
# Latency, rate and drops of the whole road of a picture at 1440x1080, 30 and 60 frames per second:
# the phone peer (in a network namespace with a private address) -> Plimo (on a display, connected
# by typing the address) -> the camera extension -> a camera client, which reads each frame's
# number and send time from its frame code. The reference printed first is the extension alone
# (bench/camera/camera_latency.sh), so the share of the phone connection, decoding and turning is
# the difference. The phone encodes with x264's fastest preset: a phone encodes in hardware, and
# here its encoder shares the machine with everything it measures.
# Needs root (network namespace), xdotool and a display (scripts/with-display.sh gives one).
# usage: bench/camera/plimo_latency.sh [build dir] [seconds per rate] [rotation] [slices per picture]
# PLIMO_BENCH_LOGS=<dir> keeps the logs of every process there; DEBUG=1 makes Plimo's detailed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-10}"
rotation="${3:-90}"
slices="${4:-1}"
bin="$build/bin"
bundle="$build/Plimo.app"
ext="$(ls "$bundle"/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
[[ $(id -u) -eq 0 ]] || { echo "needs root for the network namespace" >&2; exit 1; }
[[ -n "${DISPLAY:-}" ]] || exec "$root/scripts/with-display.sh" "$0" "$build" "$seconds" "$rotation" "$slices"

tmp="$(mktemp -d)"
ns="plimo-bench-$$"
n=$(( $$ % 250 + 1 ))
local_address="10.232.$n.1"
phone_address="10.232.$n.2"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    ip link del "pb$$a" 2>/dev/null || true
    [[ -z "${PLIMO_BENCH_LOGS:-}" ]] || { mkdir -p "$PLIMO_BENCH_LOGS"; cp "$tmp"/*.log "$PLIMO_BENCH_LOGS"/ 2>/dev/null || true; }
    rm -rf "$tmp"
}
trap cleanup EXIT
ip netns add "$ns"
ip link add "pb$$a" type veth peer name "pb$$b"
ip link set "pb$$b" netns "$ns"
ip addr add "$local_address/30" dev "pb$$a"
ip link set "pb$$a" up
ip netns exec "$ns" ip addr add "$phone_address/30" dev "pb$$b"
ip netns exec "$ns" ip link set "pb$$b" up
ip netns exec "$ns" ip link set lo up

export PLIMO_CAMERA_SERVICE_DIR="$tmp/service"
export PLIMO_APPLICATION_SUPPORT_DIR="$tmp/support"
export PLIMO_SYSEXT_STATE_DIR="$tmp/sysext"
mkdir -p "$PLIMO_SYSEXT_STATE_DIR"
# Installed and enabled, so that Plimo starts with the address entry focused.
cat >"$PLIMO_SYSEXT_STATE_DIR/inventory.json" <<'EOF'
{"developer": false, "extensions": [{"teamID": "PLIMOTEAM0",
 "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0", "bundleVersion": "1.0.0",
 "name": "Plimo Phone Webcam", "state": "activated enabled", "enabled": true, "active": true}]}
EOF

if [[ -z "${PLIMO_BENCH_SKIP_REFERENCE:-}" ]]; then
    echo "reference, the extension alone:"
    "$root/bench/camera/camera_latency.sh" "$build" "$seconds" 2>/dev/null | sed 's/^/  /'
fi

"$ext" 2>"$tmp/extension.log" &
pids+=($!)
"$bundle/Contents/MacOS/plimo" 2>"$tmp/plimo.log" &
plimo=$!
pids+=("$plimo")
window=""
for _ in $(seq 150); do
    window="$(xdotool search --onlyvisible --pid "$plimo" --name '^Plimo Phone Webcam$' 2>/dev/null | tail -1 || true)"
    [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "Plimo shows no window" >&2; cat "$tmp/plimo.log" >&2; exit 1; }
sleep 1
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers ctrl+a
# Back to front, so no prefix on the way is somebody else's private address.
xdotool type --delay 40 "${phone_address#10.}"
xdotool key Home
xdotool type --delay 40 "10."

echo "whole road, rotation $rotation, $slices slice(s) per picture:"
for fps in 30 60; do
    ip netns exec "$ns" "$bin/plimo-phone-peer" --address "$phone_address" --port 31415 \
        --size 1440x1080 --fps "$fps" --preset ultrafast --bitrate 6M --slices "$slices" --rotation "$rotation" >"$tmp/phone-$fps.log" 2>&1 &
    phone=$!
    pids+=("$phone")
    # Plimo retries every second; give it the first picture and a moment to settle.
    sleep 3
    summary="$("$bin/plimo-camera-client" --seconds "$seconds" --wait 20 2>"$tmp/client-$fps.log" || true)"
    echo "  1440x1080 @ $fps fps: ${summary:-no frames: $(tail -3 "$tmp/client-$fps.log")}"
    # What the phone managed to send in that time: every frame number from the first to the last.
    echo "$summary" | awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
        if (v["seconds"] > 0) printf "    phone sent %.1f pictures/s, %.1f reached the client, %.1f%% lost on the way\n",
            (v["distinct"] + v["dropped"]) / v["seconds"], v["distinct"] / v["seconds"],
            100 * v["dropped"] / (v["distinct"] + v["dropped"]) }'
    kill "$phone" 2>/dev/null || true
    wait "$phone" 2>/dev/null || true
    sleep 1.5
done
echo "Plimo's CPU time: $(ps -o times= -p "$plimo") s"
