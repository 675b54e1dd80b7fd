#!/usr/bin/env bash
# Latency, rate and drops through the virtual camera at 1440x1080, 30 and 60 frames per second:
# a producer feeds the extension's sink the way Plimo does (surface-backed buffers, frame codes with
# the send time), the extension relays, and a camera client measures what arrives.
# The reference printed beside it is what the extension's two timers alone add: a frame waits up
# to one pull period (8.3 ms) for the sink to be read and up to one relay period (16.7 ms) to go out.
# Beside each rate it prints the extension's share of one core over the client's measurement
# (user and kernel time from /proc/<pid>/stat).
# usage: bench/camera/camera_latency.sh [build dir] [seconds per rate] [rates, default "30 60"]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
rates="${3:-30 60}"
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

source "$(dirname "$0")/extension_cpu.sh"

echo "reference: timer quantisation alone, uniform arrival: mean 12.5 ms, worst 25.0 ms"
for fps in $rates; do
    "$bin/plimo-camera-producer" 1440 1080 "$fps" "$((seconds + 3))" "$tmp/sent-$fps.csv" 2>"$tmp/producer-$fps.log" &
    producer=$!
    sleep 1
    before="$(cpu_sample "$ext_pid")"
    summary="$("$bin/plimo-camera-client" --seconds "$seconds")"
    after="$(cpu_sample "$ext_pid")"
    wait "$producer"
    cpu="$(cpu_share "$before" "$after")"
    echo "1440x1080 @ $fps fps: $summary | $cpu | producer: $(tail -1 "$tmp/producer-$fps.log" | sed 's/^plimo-camera-producer: //')"
done
