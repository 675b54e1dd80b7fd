# Sourced by the camera benchmarks: the extension's share of one core between two samples.
# cpu_sample PID prints its user and kernel time so far (clock ticks) and the monotonic time (ns);
# cpu_share "SAMPLE0" "SAMPLE1" prints extension_cpu_pct, user_pct and kernel_pct.
cpu_sample() {
    local stat
    stat="$(cat "/proc/$1/stat")"
    stat="${stat##*) }"  # past the command name, which may hold spaces
    read -r -a f <<<"$stat"
    echo "${f[11]} ${f[12]} $(date +%s%N)"
}
cpu_share() {
    local u0 s0 t0 u1 s1 t1
    read -r u0 s0 t0 <<<"$1"
    read -r u1 s1 t1 <<<"$2"
    awk -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v hz="$(getconf CLK_TCK)" -v ns="$((t1 - t0))" \
        'BEGIN { w = ns / 1e9; printf "extension_cpu_pct=%.2f user_pct=%.2f kernel_pct=%.2f", \
                 100 * (u + s) / hz / w, 100 * u / hz / w, 100 * s / hz / w }'
}
