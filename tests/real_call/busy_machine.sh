#!/usr/bin/env bash
# Real calls on a busy computer: two runs of the real-call test at once (real_call.sh), on two
# CPUs that two busy loops each share at a normal priority (a build, a browser), no RealtimeKit.
# Both runs pass, and no call's job on the frame clock lost its lane or was ended by the clock's
# guard (the application's log names each such job once): a busy machine holds a call up, it
# never hangs it up; and of each run's two callers close together, the first to need the locality
# index, the second is answered as fast as the first. Each run's first call, from its INVITE to
# its agent, and its two callers' times are printed.
#   busy_machine.sh <vortell binary>
# For measuring (bench/README.md): VORTELL_BUSY_LOOPS busy loops per CPU (default 2) and
# VORTELL_BUSY_RUNS runs at once (default 2); `taskset -c A,B busy_machine.sh ...` picks the CPUs.
set -u
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
command -v taskset >/dev/null || { echo "SKIP: taskset is not installed"; exit 77; }
# The first two CPUs this process may use.
cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
case "$cpus" in *,*) ;; *) echo "SKIP: two CPUs are needed"; exit 77 ;; esac
work="$(mktemp -d)"
loops=()
cleanup() {
    for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
per_cpu="${VORTELL_BUSY_LOOPS:-2}"
count="${VORTELL_BUSY_RUNS:-2}"
for cpu in ${cpus//,/ }; do
    for _ in $(seq "$per_cpu"); do
        taskset -c "$cpu" nice -n 0 bash -c 'while :; do :; done' &
        loops+=($!)
    done
done
runs=()
for k in $(seq "$count"); do
    ( VORTELL_REAL_CALL_KEEP=1 taskset -c "$cpus" bash "$here/real_call.sh" "$bin" >"$work/run-$k.out" 2>&1
      echo "exit $?" >>"$work/run-$k.out" ) &
    runs+=($!)
done
wait "${runs[@]}"
status=0
skipped=0
for k in $(seq "$count"); do
    out="$work/run-$k.out"
    kept=$(sed -n 's/^real_call: the run.s folder is kept in //p' "$out")
    result=$(tail -n 1 "$out")
    sed -n -e "s/^real call: the first call/run $k: the first call/p" -e "s/^real call: two callers/run $k: two callers/p" "$out"
    if [ "$result" = "exit 77" ]; then
        skipped=1
    elif [ "$result" != "exit 0" ]; then
        echo "==== run $k failed"
        cat "$out"
        status=1
    fi
    if [ -n "$kept" ]; then
        # The lines the clock writes for a call's job that lost its lane (its first return) or
        # was ended for it.
        lost=$(cat "$kept"/state/vortell/logs/* 2>/dev/null |
            grep -E "motor: apelul [^ ]+: lucrarea din faza .* a ceasului cadrelor .*(s-a întors după|se oprește)")
        if [ -n "$lost" ]; then
            echo "==== run $k: calls' jobs lost their lane on the busy machine"
            echo "$lost"
            status=1
        fi
        rm -rf "$kept"
    fi
done
[ "$skipped" = 1 ] && [ "$status" = 0 ] && { echo "SKIP: the real-call test skipped"; exit 77; }
echo "busy machine: $([ "$status" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed")"
exit "$status"
