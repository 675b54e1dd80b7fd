#!/usr/bin/env bash
# The virtual camera's roads side by side, in one run, at 1440x1080 and 60 frames per second:
# a producer feeds the extension's sink the way Plimo does (frame codes with the send time) and the
# pictures are received, one consumer after the other, by
#   - camera service:  plimo-camera-client (the camera service's own client, the reference);
#   - PipeWire:        plimo-pipewire-client reading the extension's PipeWire node where it is mapped;
#   - GStreamer BGRx, GStreamer NV12: pipewiresrc asking the node for that format;
#   - GStreamer auto:  pipewiresrc ! autovideoconvert, no format asked of the node;
#   - pw-v4l2 YUYV:    ffmpeg's v4l2 input through pw-v4l2 asking for YUYV;
#   - Chromium, Firefox: a page that opens the camera through the camera portal and reads each
#                      picture's frame code from a canvas (headless, software rendering).
# For each: pictures a second, latency (producer's send time to receipt by the consumer), the
# share of the producer's pictures that arrived where the consumer reports it, and the
# extension's share of one core while it served that consumer.
# Starts its own PipeWire, WirePlumber and desktop portal under dbus-run-session with a private
# runtime folder.
# usage: bench/camera/pipewire_latency.sh [build dir] [seconds per consumer]
set -euo pipefail
# The portal's backend wants a display: a private one when there is none.
if [[ -z "${DISPLAY:-}" && -x "$(dirname "$0")/../../scripts/with-display.sh" ]]; then
    exec "$(dirname "$0")/../../scripts/with-display.sh" bash "$0" "$@"
fi
if [[ -z "${PLIMO_BENCH_SESSION:-}" ]]; then
    exec dbus-run-session -- env PLIMO_BENCH_SESSION=1 bash "$0" "$@"
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-10}"
bin="$build/bin"
ext="$(ls "$build"/Plimo.app/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
source "$(dirname "$0")/extension_cpu.sh"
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
ext_pid=$!
pids+=($ext_pid)
uid=""
for _ in $(seq 200); do
    uid="$("$bin/plimo-camera-client" --list | awk -F'\t' '$1 == "Plimo Phone Webcam" {print $2}')"
    [[ -n "$uid" ]] && break
    sleep 0.05
done
[[ -n "$uid" ]] || { echo "the extension's device did not appear" >&2; exit 1; }
node="plimo-camera.Plimo-Phone-Webcam"
for _ in $(seq 200); do pw-cli ls Node 2>/dev/null | grep -q "\"$node\"" && break; sleep 0.05; done

"$bin/plimo-camera-producer" 1440 1080 60 "$((10 * seconds + 60))" "$tmp/sent.csv" >/dev/null 2>"$tmp/producer.log" &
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

# measure NAME COMMAND...: runs the consumer, which prints a summary line, and reports it with the
# extension's share of a core over the run.
measure() {
    local name="$1" before after summary
    shift
    before="$(cpu_sample "$ext_pid")"
    summary="$("$@" || true)"
    after="$(cpu_sample "$ext_pid")"
    report "$name" "$summary"
    echo "                $(cpu_share "$before" "$after")"
}
gst() {
    gst-launch-1.0 -q pipewiresrc target-object="$node" ! "$@" ! fdsink fd=1 2>>"$tmp/gst.log" |
        "$bin/plimo-frame-reader" --width 1440 --height 1080 --seconds "$seconds" --no-crc --format "$format"
}
v4l2_yuyv() {
    local serial
    serial="$(pw-cli info "$node" 2>/dev/null | sed -n 's/.*object.serial = "\([0-9]*\)".*/\1/p' | head -1)"
    PIPEWIRE_V4L2_TARGET="$serial" pw-v4l2 ffmpeg -hide_banner -nostdin -loglevel error -f v4l2 \
        -input_format yuyv422 -i /dev/video0 -t "$seconds" -pix_fmt yuv420p -f rawvideo pipe:1 \
        2>"$tmp/ffmpeg.log" |
        "$bin/plimo-frame-reader" --width 1440 --height 1080 --no-crc --format I420
}

# The browsers reach the camera through the desktop portal; the camera permission is given in
# the permission store as a user's Allow does.
page_dir="$root/tests/pipewire_camera"
browsers=()
if [[ -x /usr/libexec/xdg-desktop-portal ]] && command -v python3 >/dev/null; then
    /usr/libexec/xdg-desktop-portal >"$tmp/portal.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.portal.Desktop 2>/dev/null |
            grep -q "boolean true" && break
        sleep 0.1
    done
    dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore \
        /org/freedesktop/impl/portal/PermissionStore \
        org.freedesktop.impl.portal.PermissionStore.SetPermission string:devices boolean:true \
        string:camera string: array:string:yes >/dev/null
    python3 "$page_dir/page_server.py" "$page_dir/camera_page.html" "$tmp/reports.jsonl" "$tmp/port" \
        >"$tmp/page-server.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
    command -v chromium >/dev/null && browsers+=(chromium)
    command -v firefox-esr >/dev/null && browsers+=(firefox)
fi
# browser NAME: opens the page, waits for its pictures, and prints a summary line of them.
browser() {
    local url="http://127.0.0.1:$(cat "$tmp/port")/?label=Plimo%20Phone%20Webcam&seconds=$seconds"
    : >"$tmp/reports.jsonl"
    local pid
    if [[ "$1" == chromium ]]; then
        chromium --headless=new --no-sandbox --user-data-dir="$tmp/chromium" \
            --enable-features=WebRtcPipeWireCamera --use-fake-ui-for-media-stream --no-first-run \
            --autoplay-policy=no-user-gesture-required "$url" >"$tmp/chromium.log" 2>&1 &
        pid=$!
    else
        mkdir -p "$tmp/firefox"
        printf '%s\n' 'user_pref("media.webrtc.camera.allow-pipewire", true);' \
            'user_pref("media.navigator.permission.disabled", true);' \
            'user_pref("browser.shell.checkDefaultBrowser", false);' >"$tmp/firefox/user.js"
        setsid firefox-esr --headless --no-remote --profile "$tmp/firefox" "$url" >"$tmp/firefox.log" 2>&1 &
        pid=$!
    fi
    for _ in $(seq $((10 * (seconds + 30)))); do grep -q '"done"' "$tmp/reports.jsonl" && break; sleep 0.1; done
    kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    pkill -P "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    python3 - "$tmp/reports.jsonl" "$tmp/sent.csv" <<'PY'
import json, sys, time
offset_ns = time.clock_gettime_ns(time.CLOCK_REALTIME) - time.monotonic_ns()
pictures = []
capture = ""
for line in open(sys.argv[1]):
    for r in json.loads(line)["report"]:
        if r["kind"] == "capture":
            capture = " capture_delivered=%s capture_discarded=%s capture_total=%s" % (
                r["delivered"], r["discarded"], r["total"])
        if r["kind"] == "frame" and r["number"] is not None:
            pictures.append((r["number"], int(r["send_ns"]), r["page_ms"] * 1e6 - offset_ns))
if len(pictures) < 2:
    print("frames=0 fps=0 distinct=0 dropped=0 latency_median_ms=none latency_p95_ms=none latency_max_ms=none")
    sys.exit()
latency = sorted((seen - sent) / 1e6 for _, sent, seen in pictures)
span = (pictures[-1][2] - pictures[0][2]) / 1e9
numbers = [n for n, _, _ in pictures]
sent = numbers[-1] - numbers[0] + 1
print("frames=%d fps=%.2f distinct=%d dropped=%d latency_median_ms=%.2f latency_p95_ms=%.2f latency_max_ms=%.2f%s"
      % (len(pictures), (len(pictures) - 1) / span, len(set(numbers)), sent - len(set(numbers)),
         latency[len(latency) // 2], latency[len(latency) * 95 // 100], latency[-1], capture))
PY
}

echo "1440x1080 @ 60 fps, $seconds s per consumer, load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure "camera service" "$bin/plimo-camera-client" --seconds "$seconds"
measure "PipeWire" "$bin/plimo-pipewire-client" --target "$node" --seconds "$seconds" --no-crc
format=BGRx measure "GStreamer BGRx" gst video/x-raw,format=BGRx
format=NV12 measure "GStreamer NV12" gst video/x-raw,format=NV12
format=I420 measure "GStreamer auto" gst autovideoconvert ! video/x-raw,format=I420
if command -v pw-v4l2 >/dev/null && command -v ffmpeg >/dev/null; then
    measure "pw-v4l2 YUYV" v4l2_yuyv
fi
for b in "${browsers[@]}"; do measure "$b" browser "$b"; done
kill "$producer" 2>/dev/null || true
wait "$producer" 2>/dev/null || true
echo "producer: $(tail -1 "$tmp/producer.log" | sed 's/^plimo-camera-producer: //')"
