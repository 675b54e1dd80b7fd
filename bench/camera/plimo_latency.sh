#!/usr/bin/env bash
# Latency, losses, stages, CPU and memory of the whole road of a picture: the phone peer (in a
# network namespace with a private address) -> Plimo (on a display, connected by typing the
# address) -> the camera extension -> camera clients (video applications), which read each
# picture's frame number and send time from its frame code. Measured at 1440x1080 at 30 frames per
# second with one application and at 60 with 1, 2 and 4 at once, then at 1920x1080 at 60 and
# 3840x2160 at 30 with one application.
#
# The phone replays streams encoded once per run, before anything is measured, into the run's
# temporary folder (x264 veryfast, 6 Mbit/s at 1440x1080 and as much per pixel at the other sizes:
# 8 Mbit/s at 1920x1080, 32 Mbit/s at 3840x2160; an IDR every 60 pictures, each picture with its frame code and the rotation metadata), long
# enough for start-up and measurement without looping: a live encoder on this machine falls to
# 19-32 pictures a second beside everything else, so Plimo was never asked for 60. A stream encoded
# ahead cannot hold the moment each picture leaves, so its codes hold the time since the stream's
# start; the peer sends picture n at the connection's start + n periods and writes that start into
# a file (--epoch-file), and every reader of the codes (the floor, the camera clients, the probes)
# adds it (PLIMO_PHONE_EPOCH_FILE, tools/framecode/include/framecode/epoch.h). Latency is then
# measured from when each picture was due to leave, with no encoding in it.
#
# The reference is the floor (build/bin/plimo-bench-floor): a plain receiver of the same stream
# that cuts units as the bytes arrive over the same namespace link, hands each to libzelk at once
# and reads the frame code of every picture: what any receiver of this stream could do at best.
# Each measurement of Plimo is preceded by one of the floor at the same size and rate, from a phone
# peer of its own replaying the same file. The two run one after the other, not at once, so that
# neither takes the two cores from the other. Both leave out their first seconds (decoder start-up)
# the same way. Plimo keeps running throughout and connects again by itself (every second) to each
# new peer on the same address and port.
#
# For each measurement it prints the floor's line and each application's line (the camera client's
# summary: latency_median_ms, latency_p95_ms, ...), then the report (plimo-bench-road-report): the
# share of the phone's pictures lost on the way (the phone numbers every picture it sends on the
# connection, so it sent every number from the first to the last an application got, and at its
# fixed rate no fewer than that rate times the time the application watched), the latency
# trend (median of the first third against the last third, so a delay that grows shows), the
# ratios to the floor with the targets that apply (pass/MISS; a miss does not fail the script),
# where the time goes, CPU and memory:
# - CPU per picture over the same span of each measurement (a few seconds inside the applications'
#   receiving, and inside the floor's): Plimo's whole process tree (its own time, that of the
#   children it has reaped, such as systemextensionsctl, and that of the live ones) beside the
#   floor's process, and the extension's share of a core. Targets at 1440x1080 60 to one
#   application: Plimo <= 1.2 x the floor, the extension <= 2 % of a core.
# - peak resident memory (VmHWM) of Plimo during each measurement (the peak is reset through
#   /proc/<pid>/clear_refs before it) beside the floor's; target at 3840x2160: <= 200 MB.
# Other targets: 1440x1080 60, one application: quiet p50 <= 1.15 x and p95 <= 1.3 x the floor,
# <= 1 % lost; busy p95 <= 1.5 x the floor, no growing delay, <= 2 % lost. Four applications
# (quiet): each <= 1 % lost and p50 <= 1.15 x the floor. 1920x1080 60 and 3840x2160 30 (quiet and
# busy): no growing delay, <= 2 % lost.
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
# separable without changing Plimo: the link from the wait in the kernel's socket buffer while
# Plimo's reader pauses between receives (one stage, beside the floor's, which receives at once),
# and the turn from the preview. Plimo's CPU includes its probes, as the floor's includes reading
# every picture's code.
#
# --busy runs two 1080p60 video encoders beside Plimo, as during a call (ffmpeg, libx264 veryfast,
# at their own real-time pace, not niced), from the first floor measurement to the end, so the
# floor is measured under the same load; the busy targets apply. The load average is printed at
# the start and at the end.
# --no-probes runs Plimo and the applications without the probes, to show what they cost: the
# figures then come from the applications' own summaries, without trend or stages.
# Needs root (network namespace, clear_refs), xdotool, ffmpeg (for --busy) and a display
# (scripts/with-display.sh gives one; the script runs itself under it when DISPLAY is unset).
# Build first: plimo plimo-camera-extension plimo-phone-peer plimo-bench-floor
# plimo-bench-road-report plimo-camera-client plimo_bench_zelk_probe plimo_bench_probe.
# usage: bench/camera/plimo_latency.sh [--busy] [--no-probes] [build dir] [seconds per measurement]
#                                      [rotation] [slices per picture]
# The defaults (10 s) take about 6 minutes on the 2-core machine beside other builds, nearly half
# of it encoding the streams.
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
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -ge 3 ]] || { echo "seconds per measurement: a whole number, at least 3" >&2; exit 2; }
for f in "$bin/plimo-phone-peer" "$bin/plimo-camera-client" "$bin/plimo-bench-floor" "$bin/plimo-bench-road-report" \
    "$probe/libzelk.so" "$probe/libplimo-bench-probe.so"; do
    [[ -e "$f" ]] || { echo "missing $f: build the targets named at the top of $0" >&2; exit 1; }
done
[[ -z "$busy" ]] || command -v ffmpeg >/dev/null || { echo "--busy needs ffmpeg" >&2; exit 1; }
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

# size:fps:applications; each stream is encoded once and replayed to the floor and to Plimo.
configs=(1440x1080:30:1 1440x1080:60:1 1440x1080:60:2 1440x1080:60:4 1920x1080:60:1 3840x2160:30:1)
# PLIMO_BENCH_CONFIGS="SIZE:FPS:APPS ..." measures only those.
[[ -z "${PLIMO_BENCH_CONFIGS:-}" ]] || read -ra configs <<<"$PLIMO_BENCH_CONFIGS"
bitrate() {  # size: 6 Mbit/s at 1440x1080, as much per pixel at the other sizes
    local w="${1%x*}" h="${1#*x}"
    echo $(( 6000 * w * h / (1440 * 1080) ))k
}
stream_file() { echo "$tmp/streams/$1-$2.h264"; }

mode=quiet
[[ -z "$busy" ]] || mode=busy
echo "whole road, rotation $rotation, $slices slice(s) per picture, $seconds s per measurement, $mode machine${probes:+, with probes}"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# Long enough for Plimo's reconnection (up to 1 s), the 3 s before the applications open the camera,
# their start and their measurement, with room to spare: the peer closes the connection at its end.
stream_s=$(( seconds + 8 ))
mkdir -p "$tmp/streams"
encode_start=$(date +%s.%N)
encoders=()
encoded() {  # waits for any one encoder to end
    local finished="" e rest=()
    wait -n -p finished "${encoders[@]}" || { echo "encoding a stream failed:" >&2; cat "$tmp"/streams/*.log >&2; exit 1; }
    for e in "${encoders[@]}"; do [[ "$e" == "$finished" ]] || rest+=("$e"); done
    encoders=("${rest[@]}")
}
# Two at a time, one per core (the peer's encoder runs on one thread), the most pixels first.
for stream in $(printf '%s\n' "${configs[@]}" | awk -F'[x:]' '{ print $1 * $2 * $3, $1 "x" $2 ":" $3 }' |
    sort -rn | cut -d' ' -f2 | uniq); do
    size="${stream%:*}"; fps="${stream#*:}"
    [[ ${#encoders[@]} -lt 2 ]] || encoded
    "$bin/plimo-phone-peer" --write-file "$(stream_file "$size" "$fps")" --pictures $(( fps * stream_s )) \
        --size "$size" --fps "$fps" --preset veryfast --bitrate "$(bitrate "$size")" --idr-interval 60 \
        --slices "$slices" --rotation "$rotation" 2>"$tmp/streams/$size-$fps.log" &
    encoders+=($!)
done
while [[ ${#encoders[@]} -gt 0 ]]; do encoded; done
sizes="$(cd "$tmp/streams" && for f in *.h264; do printf '%s %s MB\n' "${f%.h264}" "$(( $(stat -c %s "$f") / 1000000 ))"; done)"
echo "streams encoded ahead in $(awk -v a="$encode_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }') s" \
    "(x264 veryfast, IDR every 60, ${stream_s} s each): $(paste -sd, <<<"$sizes" | sed 's/,/, /g')"

if [[ -n "$busy" ]]; then
    for _ in 1 2; do
        nice -n 0 ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=1920x1080:rate=60 \
            -c:v libx264 -preset veryfast -f null - &
        pids+=($!)
    done
    echo "busy: two ffmpeg encoders of 1920x1080 60 (libx264 veryfast) run from here to the end"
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
# Plimo's peer writes each connection's start here, for the probes in Plimo and the applications.
plimo_epoch="$tmp/plimo-epoch"
mapfile -d '' plimo_probes < <(probed "$tmp/plimo-probe.csv")
[[ -z "$probes" ]] || plimo_probes+=("PLIMO_BENCH_ZELK=$bundle/Contents/Frameworks/libzelk.so" "DYLD_LIBRARY_PATH=$probe")
# env(1) replaces itself with the program, so $! is the program's.
env "${plimo_probes[@]}" "PLIMO_PHONE_EPOCH_FILE=$plimo_epoch" "$bundle/Contents/MacOS/plimo" 2>"$tmp/plimo.log" &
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

peer() {  # port file fps epoch log: a phone peer in the namespace replaying the file
    ip netns exec "$ns" "$bin/plimo-phone-peer" --address "$phone_address" --port "$1" --file "$2" --rate "$3" \
        --epoch-file "$4" >"$5" 2>&1 &
    pids+=($!)
    peer_pid=$!
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
ticks_per_s="$(getconf CLK_TCK)"
# CPU ticks of a process, of the children it has reaped and of its live descendants: the kernel
# moves a child's time into its parent's cutime/cstime when the parent reaps it, so the sum counts
# every program the process started, once. Fields after the command name, which may hold spaces.
# A process may end between the listing and the reading: cat then fails, which is no error here.
tree_ticks() {
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '{
            pid = $1; sub(/^.*\) /, "")
            parent[pid] = $2; ticks[pid] = $12 + $13 + $14 + $15 }
        END {
            total = 0
            for (p in ticks) {
                q = p
                for (depth = 0; q != root && q in parent && depth < 64; depth++) q = parent[q]
                if (q == root) total += ticks[p]
            }
            print total }'
}
# Whether the process runs (an ended child stays as a zombie until it is waited for).
alive() {
    local state
    state="$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null || true)"
    [[ -n "$state" && "$state" != Z ]]
}
# Empty when the process is gone, as is peak_kb.
own_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || true; }
cpu_window() { echo $(( seconds > 4 ? seconds - 2 : 1 )); }
# "CPU_S:WALL_S" for the report, from ticks and two date +%s.%N readings.
cpu_figure() { awk -v t="$1" -v hz="$ticks_per_s" -v a="$2" -v b="$3" 'BEGIN { printf "%.3f:%.3f", t / hz, b - a }'; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
lines() { [[ -e "$1" ]] && wc -l <"$1" || echo 0; }

for config in "${configs[@]}"; do
    IFS=: read -r size fps apps <<<"$config"
    for p in "$plimo" "$ext_pid"; do
        alive "$p" || { echo "$(ps -o comm= -p "$p" || echo "pid $p") has ended; its log is kept with PLIMO_BENCH_LOGS" >&2; exit 1; }
    done
    file="$(stream_file "$size" "$fps")"
    run="$tmp/$size-$fps-$apps"
    mkdir -p "$run"
    echo "$size, $fps fps, $apps application(s):"

    # The floor, from a peer of its own on another port, sampled over the same span as Plimo below:
    # from 1 s into its measurement (after its 3 s warm-up) for `cpu_window` seconds.
    peer 31416 "$file" "$fps" "$run/floor-epoch" "$run/floor-phone.log"
    PLIMO_PHONE_EPOCH_FILE="$run/floor-epoch" "$bin/plimo-bench-floor" --address "$phone_address" --port 31416 \
        --seconds "$seconds" --warmup 3 --log "$run/floor.csv" >"$run/floor.line" 2>"$run/floor.log" &
    floor=$!
    sleep 4
    floor_cpu=()
    if f0=$(tree_ticks "$floor") && [[ -e /proc/$floor ]]; then
        t0=$(date +%s.%N)
        sleep "$(cpu_window)"
        f1=$(tree_ticks "$floor"); t1=$(date +%s.%N)
        [[ -e /proc/$floor ]] && floor_cpu=(--floor-cpu "$(cpu_figure $(( f1 - f0 )) "$t0" "$t1")")
    fi
    wait "$floor" || true
    stop "$peer_pid"
    floor_line="$(cat "$run/floor.line")"
    echo "  ${floor_line:-floor: no pictures: $(tail -2 "$run/floor.log")}"
    floor_peak=()
    [[ "$floor_line" =~ peak_rss_kb=([0-9]+) ]] && floor_peak=(--floor-peak-kb "${BASH_REMATCH[1]}")

    # Plimo connects again to its own peer (it retries every second) and gets the same start-up
    # seconds as the floor before the applications watch. Its peak memory is measured from here.
    echo 5 >"/proc/$plimo/clear_refs" || echo "  (cannot reset Plimo's peak memory: the figure is the run's peak so far)"
    peer 31415 "$file" "$fps" "$plimo_epoch" "$run/phone.log"
    sleep 3
    probe_from=$(( $(lines "$tmp/plimo-probe.csv") + 1 ))
    clients=()
    for a in $(seq "$apps"); do
        # An application reads each frame's pixels once it took it: the probe reads the frame code
        # then too, rather than delay the frame on its way into the application's queue.
        mapfile -d '' app_probes < <(probed "$run/app$a-probe.csv" dequeued)
        env "${app_probes[@]}" "PLIMO_PHONE_EPOCH_FILE=$plimo_epoch" "$bin/plimo-camera-client" --seconds "$seconds" \
            --wait 20 >"$run/app$a.summary" 2>"$run/app$a.log" &
        clients+=($!)
        pids+=($!)
    done
    # Inside the applications' receiving: they start within a second and last $seconds.
    sleep 1
    ext0=$(own_ticks "$ext_pid"); plimo0=$(tree_ticks "$plimo"); t0=$(date +%s.%N)
    sleep "$(cpu_window)"
    ext1=$(own_ticks "$ext_pid"); plimo1=$(tree_ticks "$plimo"); t1=$(date +%s.%N)
    for c in "${clients[@]}"; do wait "$c" 2>/dev/null || true; done
    measured=()
    plimo_peak=$(peak_kb "$plimo")
    [[ -z "$plimo_peak" ]] || measured+=(--plimo-peak-kb "$plimo_peak")
    [[ -z "$ext0" || -z "$ext1" ]] || measured+=(--extension-cpu "$(cpu_figure $(( ext1 - ext0 )) "$t0" "$t1")")
    stop "$peer_pid"
    # This measurement's lines of Plimo's probe: the frame numbers start again with each connection.
    tail -n +"$probe_from" "$tmp/plimo-probe.csv" >"$run/plimo-probe.csv" 2>/dev/null || true
    report=()
    for a in $(seq "$apps"); do
        summary="$(cat "$run/app$a.summary")"
        echo "  app $a ${summary:-no frames: $(tail -2 "$run/app$a.log")}"
        [[ -z "$summary" ]] || report+=(--app "$run/app$a-probe.csv" "$run/app$a.summary")
    done
    "$bin/plimo-bench-road-report" --fps "$fps" --size "$size" --mode "$mode" --floor "$run/floor.csv" \
        --plimo "$run/plimo-probe.csv" --plimo-cpu "$(cpu_figure $(( plimo1 - plimo0 )) "$t0" "$t1")" \
        "${floor_cpu[@]}" "${floor_peak[@]}" "${measured[@]}" "${report[@]}" || true
    # Plimo notices the closed connection and retries; the next peer starts on a quiet link.
    sleep 1.5
done
echo "Plimo's CPU time: $(ps -o times= -p "$plimo") s"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
