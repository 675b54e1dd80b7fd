#!/usr/bin/env bash
# Latency, losses and stages of the whole road of a picture at 1440x1080: the phone peer (in a
# network namespace with a private address) -> Plimo (on a display, connected by typing the
# address) -> the camera extension -> camera clients (video applications), which read each
# picture's frame number and send time from its frame code. Measured at 30 frames per second with
# one application and at 60 with 1, 2 and 4 at once.
#
# The reference is the floor (build/bin/plimo-bench-floor): a plain receiver of the same stream
# that cuts units as the bytes arrive over the same namespace link, hands each to libzelk at once
# and reads the frame code of every picture: what any receiver of this stream could do at best.
# Each measurement of Plimo is preceded by one of the floor at the same rate, from a phone peer
# of its own with identical options (each connection gets its own encoder). The two run one after
# the other, not at once: a second encoder and decoder running beside them would take the two
# cores from both and measure neither. Both leave out their first seconds (encoder and decoder
# start-up) the same way.
#
# For each measurement it prints the floor's line and each application's line (the camera
# client's summary: latency_median_ms, latency_p95_ms, ...), the share of the phone's pictures
# lost on the way (the phone numbers every picture it sends on the connection, so it sent every
# number from the first to the last an application got), the latency trend (median of the first
# third against the last third, so a delay that grows shows), the ratios to the floor with the
# targets that apply (pass/MISS; a miss does not fail the script), and where the time goes.
# The stages come from probes put into the unchanged programs (bench/road): in Plimo, a libzelk in
# front of the real one (found first through DYLD_LIBRARY_PATH) notes when each picture's last
# unit was handed to the decoder, when the picture was ready and when the frame tick took it; a
# preloaded library notes when Plimo's receives from the phone brought the bytes that end each
# picture, and when each turned picture enters the sink queue and when the camera service takes it
# for the extension, and, in each camera client, when each frame enters the client's queue and
# when the client takes it; it reads the frame codes where that delays no picture (after the entry
# in Plimo, on taking in a client, which reads the pixels next anyway). The extension's send time
# is the buffer's time stamp. (The camera client's own --log computes a checksum of every frame,
# which makes it fall behind at 60 frames per second here, so the clients run without it.) Not
# separable without changing Plimo: the phone's encoding from the link and from the wait in the
# kernel's socket buffer while Plimo's reader pauses between receives (one stage, beside the
# floor's, which receives at once), and the turn from the preview.
# At 60 frames per second to one application it also measures the extension's and Plimo's CPU
# share (/proc/<pid>/stat). The phone encodes with x264's fastest preset: a phone encodes in
# hardware, and here its encoder shares the machine with everything it measures.
#
# --busy keeps one busy-looping process running through the whole run; the busy targets apply.
# --no-probes runs Plimo and the applications without the probes, to show what they cost: the
# figures then come from the applications' own summaries, without trend or stages.
# Needs root (network namespace), xdotool and a display (scripts/with-display.sh gives one).
# usage: bench/camera/plimo_latency.sh [--busy] [--no-probes] [build dir] [seconds per measurement]
#                                      [rotation] [slices per picture]
# PLIMO_BENCH_LOGS=<dir> keeps every process's log and every measurement's files there;
# PLIMO_BENCH_REFERENCE=1 also runs the extension alone (bench/camera/camera_latency.sh) first;
# DEBUG=1 makes Plimo's log detailed.
set -euo pipefail
busy=""
probes=1
while [[ "${1:-}" == --* ]]; do
    case "$1" in
        --busy) busy=1 ;;
        --no-probes) probes="" ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-10}"
rotation="${3:-90}"
slices="${4:-1}"
bin="$build/bin"
bundle="$build/Plimo.app"
probe="$build/bench-probe"
ext="$(ls "$bundle"/Contents/Library/SystemExtensions/*.systemextension/Contents/MacOS/plimo-camera-extension)"
[[ $(id -u) -eq 0 ]] || { echo "needs root for the network namespace" >&2; exit 1; }
for f in "$bin/plimo-bench-floor" "$bin/plimo-bench-road-report" "$probe/libzelk.so" "$probe/libplimo-bench-probe.so"; do
    [[ -e "$f" ]] || { echo "missing $f: build the whole tree" >&2; exit 1; }
done
flags=()
[[ -z "$busy" ]] || flags+=(--busy)
[[ -n "$probes" ]] || flags+=(--no-probes)
[[ -n "${DISPLAY:-}" ]] || exec "$root/scripts/with-display.sh" "$0" "${flags[@]}" "$build" "$seconds" "$rotation" "$slices"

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
    [[ -z "${PLIMO_BENCH_LOGS:-}" ]] || { mkdir -p "$PLIMO_BENCH_LOGS"; cp -r "$tmp"/. "$PLIMO_BENCH_LOGS"/ 2>/dev/null || true; }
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
# Plimo keeps its state file there; without the folder it would write it into the working folder.
mkdir -p "$PLIMO_SYSEXT_STATE_DIR" "$PLIMO_APPLICATION_SUPPORT_DIR"
# Installed and enabled, so that Plimo starts with the address entry focused.
cat >"$PLIMO_SYSEXT_STATE_DIR/inventory.json" <<'EOF'
{"developer": false, "extensions": [{"teamID": "PLIMOTEAM0",
 "bundleID": "com.plimo.webcam.camera-extension", "shortVersion": "1.0.0", "bundleVersion": "1.0.0",
 "name": "Plimo Phone Webcam", "state": "activated enabled", "enabled": true, "active": true}]}
EOF

mode=quiet
[[ -z "$busy" ]] || mode=busy
echo "whole road, 1440x1080, rotation $rotation, $slices slice(s) per picture, $seconds s per measurement, $mode machine${probes:+, with probes}"
echo "uptime at the start: $(uptime)"
if [[ -n "$busy" ]]; then
    bash -c 'while :; do :; done' &
    pids+=($!)
    echo "busy: one busy-looping process (pid $!) runs throughout"
fi

if [[ -n "${PLIMO_BENCH_REFERENCE:-}" ]]; then
    echo "reference, the extension alone:"
    "$root/bench/camera/camera_latency.sh" "$build" "$seconds" 2>/dev/null | sed 's/^/  /'
fi

"$ext" 2>"$tmp/extension.log" &
ext_pid=$!
pids+=("$ext_pid")
probed() {  # file [where]: env(1) arguments that put the probes into a program, none with --no-probes
    [[ -z "$probes" ]] || printf '%s\0' "PLIMO_BENCH_PROBE_FILE=$1" "LD_PRELOAD=$probe/libplimo-bench-probe.so" \
        "PLIMO_BENCH_PROBE_READ=${2:-enqueued}"
}
mapfile -d '' plimo_probes < <(probed "$tmp/plimo-probe.csv")
[[ -z "$probes" ]] || plimo_probes+=("PLIMO_BENCH_ZELK=$bundle/Contents/Frameworks/libzelk.so" "DYLD_LIBRARY_PATH=$probe")
# env(1) replaces itself with the program, so $! is the program's.
env "${plimo_probes[@]}" "$bundle/Contents/MacOS/plimo" 2>"$tmp/plimo.log" &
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

peer() {  # port fps log: a phone peer in the namespace, identical options but the port
    ip netns exec "$ns" "$bin/plimo-phone-peer" --address "$phone_address" --port "$1" --size 1440x1080 --fps "$2" \
        --preset ultrafast --bitrate 6M --slices "$slices" --rotation "$rotation" >"$3" 2>&1 &
    pids+=($!)
    peer_pid=$!
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
lines() { [[ -e "$1" ]] && wc -l <"$1" || echo 0; }
ticks_per_s="$(getconf CLK_TCK)"

for config in 30:1 60:1 60:2 60:4; do
    fps="${config%:*}"
    apps="${config#*:}"
    run="$tmp/$fps-$apps"
    mkdir -p "$run"
    echo "$fps fps, $apps application(s):"

    # The floor, from a peer of its own on another port.
    peer 31416 "$fps" "$run/floor-phone.log"
    floor_line="$("$bin/plimo-bench-floor" --address "$phone_address" --port 31416 --seconds "$seconds" --warmup 3 \
        --log "$run/floor.csv" 2>"$run/floor.log" || true)"
    stop "$peer_pid"
    echo "  ${floor_line:-floor: no pictures: $(tail -2 "$run/floor.log")}"

    # Plimo, connected again to its own peer: it retries every second; it gets the same start-up
    # seconds as the floor before the applications watch.
    peer 31415 "$fps" "$run/phone.log"
    sleep 3
    probe_from=$(( $(lines "$tmp/plimo-probe.csv") + 1 ))
    clients=()
    for a in $(seq "$apps"); do
        # An application reads each frame's pixels once it took it: the probe reads the frame code
        # then too, rather than delay the frame on its way into the application's queue.
        mapfile -d '' app_probes < <(probed "$run/app$a-probe.csv" dequeued)
        env "${app_probes[@]}" "$bin/plimo-camera-client" --seconds "$seconds" --wait 20 \
            >"$run/app$a.summary" 2>"$run/app$a.log" &
        clients+=($!)
        pids+=($!)
    done
    if [[ "$config" == 60:1 ]]; then
        # Inside the application's receiving: it starts within a second and lasts $seconds.
        sleep 2
        ext0=$(cpu_ticks "$ext_pid"); plimo0=$(cpu_ticks "$plimo"); t0=$(date +%s.%N)
        sleep "$(( seconds > 4 ? seconds - 3 : 1 ))"
        ext1=$(cpu_ticks "$ext_pid"); plimo1=$(cpu_ticks "$plimo"); t1=$(date +%s.%N)
    fi
    for c in "${clients[@]}"; do wait "$c" 2>/dev/null || true; done
    stop "$peer_pid"
    # This measurement's lines of Plimo's probe: the frame numbers start again with each connection.
    tail -n +"$probe_from" "$tmp/plimo-probe.csv" >"$run/plimo-probe.csv" 2>/dev/null || true
    report=()
    for a in $(seq "$apps"); do
        summary="$(cat "$run/app$a.summary")"
        echo "  app $a ${summary:-no frames: $(tail -2 "$run/app$a.log")}"
        [[ -z "$summary" ]] || report+=(--app "$run/app$a-probe.csv" "$run/app$a.summary")
    done
    if [[ ${#report[@]} -gt 0 && -s "$run/floor.csv" ]]; then
        "$bin/plimo-bench-road-report" --fps "$fps" --mode "$mode" --floor "$run/floor.csv" \
            --plimo "$run/plimo-probe.csv" "${report[@]}"
    fi
    if [[ "$config" == 60:1 ]]; then
        awk -v e="$((ext1 - ext0))" -v p="$((plimo1 - plimo0))" -v t0="$t0" -v t1="$t1" -v hz="$ticks_per_s" 'BEGIN {
            s = t1 - t0; ext = 100 * e / hz / s
            printf "  CPU over %.1f s of relaying 60 Hz to one application: the extension %.1f %% of a core (target <= 2 %% %s), Plimo %.1f %%\n",
                s, ext, (ext <= 2 ? "pass" : "MISS"), 100 * p / hz / s }'
    fi
    # Plimo notices the closed connection and retries; the next peer starts on a quiet link.
    sleep 1.5
done
echo "Plimo's CPU time: $(ps -o times= -p "$plimo") s"
echo "uptime at the end: $(uptime)"
