#!/usr/bin/env bash
# Latency, rate and drops through the virtual camera at 1440x1080, 30 and 60 frames per second:
# a producer feeds the extension's sink the way Plimo does (surface-backed buffers, frame codes with
# the send time), the extension relays, and a camera client measures what arrives.
# The reference printed beside it is what the extension's two timers alone add: a frame waits up
# to one pull period (8.3 ms) for the sink to be read and up to one relay period (16.7 ms) to go out.
# usage: bench/camera/camera_latency.sh [build dir] [seconds per rate]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
bin="$build/bin"
ext="$(ls "$build"/Plimo.app/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
tmp="$(mktemp -d)"
export PLIMO_CAMERA_SERVICE_DIR="$tmp/service"
"$ext" 2>"$tmp/extension.log" &
ext_pid=$!
trap 'kill "$ext_pid" 2>/dev/null; wait "$ext_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
    "$bin/plimo-camera-client" --list | grep -q "^Plimo Phone Webcam"$'\t' && break
    sleep 0.05
done

echo "reference: timer quantisation alone, uniform arrival: mean 12.5 ms, worst 25.0 ms"
for fps in 30 60; do
    "$bin/plimo-camera-producer" 1440 1080 "$fps" "$((seconds + 3))" "$tmp/sent-$fps.csv" 2>"$tmp/producer-$fps.log" &
    producer=$!
    sleep 1
    summary="$("$bin/plimo-camera-client" --seconds "$seconds")"
    wait "$producer"
    echo "1440x1080 @ $fps fps: $summary | producer: $(tail -1 "$tmp/producer-$fps.log" | sed 's/^plimo-camera-producer: //')"
done
