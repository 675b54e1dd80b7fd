#!/usr/bin/env bash
# The virtual camera's two roads side by side, in one run, at 1440x1080 and 60 frames per second:
# a producer feeds the extension's sink the way Plimo does (frame codes with the send time) and the
# pictures are received, one road after the other, by
#   - camera service: plimo-camera-client (the camera service's own client, the reference);
#   - PipeWire:       plimo-pipewire-client reading the extension's PipeWire node where it is mapped;
#   - GStreamer:      gst-launch-1.0 pipewiresrc writing raw pictures into plimo-frame-reader.
# For each: latency (producer's send time to receipt) and the share of the producer's pictures
# that arrived (distinct frame numbers over those sent in the window).
# Starts its own PipeWire and WirePlumber under dbus-run-session with a private runtime folder.
# usage: bench/camera/pipewire_latency.sh [build dir] [seconds per road]
set -euo pipefail
if [[ -z "${PLIMO_BENCH_SESSION:-}" ]]; then
    exec dbus-run-session -- env PLIMO_BENCH_SESSION=1 bash "$0" "$@"
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
bin="$build/bin"
ext="$(ls "$build"/Plimo.app/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
for program in pipewire wireplumber gst-launch-1.0 pw-cli; do
    command -v "$program" >/dev/null || { echo "$program is missing: bash scripts/deps.sh" >&2; exit 1; }
done

tmp="$(mktemp -d)"
mkdir -m 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" PLIMO_CAMERA_SERVICE_DIR="$tmp/service"
unset PIPEWIRE_REMOTE
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

pipewire >"$tmp/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -S "$XDG_RUNTIME_DIR/pipewire-0" ]] && break; sleep 0.05; done
wireplumber >"$tmp/wireplumber.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do pw-cli ls Client 2>/dev/null | grep -q '"WirePlumber"' && break; sleep 0.05; done
"$ext" 2>"$tmp/extension.log" &
pids+=($!)
uid=""
for _ in $(seq 200); do
    uid="$("$bin/plimo-camera-client" --list | awk -F'\t' '$1 == "Plimo Phone Webcam" {print $2}')"
    [[ -n "$uid" ]] && break
    sleep 0.05
done
[[ -n "$uid" ]] || { echo "the extension's device did not appear" >&2; exit 1; }
node="plimo-camera.$uid"
for _ in $(seq 200); do pw-cli ls Node 2>/dev/null | grep -q "\"$node\"" && break; sleep 0.05; done

"$bin/plimo-camera-producer" 1440 1080 60 "$((3 * seconds + 15))" "$tmp/sent.csv" >/dev/null 2>"$tmp/producer.log" &
producer=$!
pids+=($producer)
sleep 1

# key=value from a summary line
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
report() {
    local name="$1" summary="$2"
    local distinct dropped
    distinct="$(field "$summary" distinct)"
    dropped="$(field "$summary" dropped)"
    local share="none"
    if [[ -n "$distinct" && -n "$dropped" ]] && ((distinct + dropped > 0)); then
        share="$(awk -v d="$distinct" -v x="$dropped" 'BEGIN {printf "%.1f%%", 100 * d / (d + x)}')"
    fi
    printf '%-15s fps=%-6s pictures delivered=%-6s latency median=%s p95=%s max=%s ms\n' "$name" \
        "$(field "$summary" fps)" "$share" "$(field "$summary" latency_median_ms)" \
        "$(field "$summary" latency_p95_ms)" "$(field "$summary" latency_max_ms)"
    echo "                ($summary)"
}

echo "1440x1080 @ 60 fps, $seconds s per road, load average $(cut -d' ' -f1-3 /proc/loadavg)"
report "camera service" "$("$bin/plimo-camera-client" --seconds "$seconds")"
report "PipeWire" "$("$bin/plimo-pipewire-client" --target "$node" --seconds "$seconds" --no-crc)"
gst_summary="$(gst-launch-1.0 -q pipewiresrc target-object="$node" ! video/x-raw,format=BGRx ! fdsink fd=1 \
    2>"$tmp/gst.log" | "$bin/plimo-frame-reader" --width 1440 --height 1080 --seconds "$seconds" --no-crc || true)"
report "GStreamer" "$gst_summary"
kill "$producer" 2>/dev/null || true
wait "$producer" 2>/dev/null || true
echo "producer: $(tail -1 "$tmp/producer.log" | sed 's/^plimo-camera-producer: //')"
