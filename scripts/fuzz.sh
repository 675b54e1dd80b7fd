#!/usr/bin/env bash
# Builds the fuzz targets (build-fuzz/, clang, libFuzzer with ASan+UBSan) and runs each in turn.
#
#   scripts/fuzz.sh [seconds-per-target] [--runs N] [target...]
#                                                       fuzz for that long (default 60 s each), or
#                                                       until N executions if that comes first
#   scripts/fuzz.sh --smoke [target...]                 about 20 s in all: the seeds replayed and a
#                                                       short run, so the targets keep working
#
# Targets: stream_cutter stream_cap metadata state_file sysext_list sysext_inventory camera_service zelk.
# The repository's seeds (fuzz/corpus/<target>) are only read; what a run learns goes to
# build-fuzz/corpus/<target> and is used again by the next run. A finding (crash, leak, timeout,
# out of memory) is saved to build-fuzz/findings/<target>/ and fails the script; replay one with
# build-fuzz/bin/fuzz_<target> <file>. One target runs at a time, on one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

all=(stream_cutter stream_cap metadata state_file sysext_list sysext_inventory camera_service zelk)
smoke=0
seconds=60
if [[ "${1:-}" == "--smoke" ]]; then
    smoke=1
    shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds="$1"
    shift
fi
runs_limit=-1
if [[ "${1:-}" == "--runs" ]]; then
    [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --runs takes a count" >&2; exit 2; }
    runs_limit="$2"
    shift 2
fi
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
    [[ " ${all[*]} " == *" $t "* ]] || { echo "fuzz.sh: no target '$t' (targets: ${all[*]})" >&2; exit 2; }
done
((smoke)) && seconds=$((20 / ${#targets[@]} > 2 ? 20 / ${#targets[@]} : 2))

tree="$root/build-fuzz"
export CCACHE_BASEDIR="$root" CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S "$root" -B "$tree" -G Ninja -DPLIMO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$tree" --parallel "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

# Leaks are findings too; a failed UBSan check stops the run like a crash.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Keep the platform layer's state of the targets out of the user's folders, in memory where the
# machine has it: the state file and inventory targets write and sync a file per input, which on
# a disk runs a hundred times slower.
shm=/dev/shm
[[ -d "$shm" && -w "$shm" ]] || shm="${TMPDIR:-/tmp}"
scratch="$(mktemp -d -p "$shm")"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

status=0
summary=()
for t in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/$t"
    if ((smoke)); then learned="$scratch/corpus/$t"; else learned="$tree/corpus/$t"; fi
    findings="$tree/findings/$t"
    mkdir -p "$learned" "$findings"
    log="$tree/fuzz_$t.log"
    before=$(find "$findings" -type f | wc -l)
    echo "== fuzz_$t: ${seconds}s"
    # The program's own output is closed (-close_fd_mask=3); libFuzzer's reports still come.
    rc=0
    "$tree/bin/fuzz_$t" "$learned" "$seeds" -max_total_time="$seconds" -runs="$runs_limit" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || rc=$?
    after=$(find "$findings" -type f | wc -l)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    units=$(find "$learned" "$seeds" -type f | wc -l)
    line="fuzz_$t: ${runs:-?} executions (${rate:-?}/s), corpus $units, new findings $((after - before))"
    if ((rc != 0 || after > before)); then
        status=1
        line+=" FAILED (exit $rc): see $log"
        tail -n 25 "$log"
    fi
    echo "$line"
    summary+=("$line")
done
echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit $status
