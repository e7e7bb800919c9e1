#!/usr/bin/env bash
# Starts the vortell binary with a temporary XDG home, waits (at most 60 s) until it has created
# its folders and logged that start-up is done, sends SIGTERM and expects exit status 0 and an
# orderly stop. It is not in the test mode, so the test-only provider addresses it is given must
# be ignored, with a warning.
#
#   start_stop.sh <vortell binary> <speech-detector library whose load never ends>
#
# The second row runs a copy of the program beside its own resources, where that library stands
# in for the real one: its load is still running at the stop, which must not wait for it, and
# until then its thread is scheduled as the start-up thread is.
set -u
bin="$1"
hung_library="$2"
root=""
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
    [ -n "$root" ] && rm -rf "$root"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $row: $*"
    echo "--- stdout"; cat "$root/stdout"
    echo "--- stderr"; cat "$root/stderr"
    exit 1
}

# The nice value and the scheduling policy of a thread, from its stat file (fields 19 and 41; the
# name before them, in parentheses, may hold spaces).
scheduling_of() { sed 's/.*) //' "$1" | cut -d' ' -f17,39; }

# While the detector's load never ends: its thread ("vortell-vad") is scheduled as the process's
# start-up thread is, never lowered like the blocking pool, since a call that starts during the
# load waits for it.
loader_not_lowered() {
    local tid="" task
    for _ in $(seq 1 200); do
        for task in /proc/"$pid"/task/*; do
            [ "$(cat "$task/comm" 2>/dev/null)" = vortell-vad ] && tid=${task##*/}
        done
        [ -n "$tid" ] && break
        sleep 0.05
    done
    [ -n "$tid" ] || fail "no thread vortell-vad is loading the speech detector"
    local start_up loader
    start_up=$(scheduling_of "/proc/$pid/stat")
    loader=$(scheduling_of "/proc/$pid/task/$tid/stat")
    [ "$loader" = "$start_up" ] ||
        fail "the speech detector loads at nice and policy $loader, the start-up thread runs at $start_up"
}

# run_row <what> <program>: one start and stop; the log is left in $log. With $while_up set, that
# function runs once start-up is done, before the stop.
run_row() {
    row="$1"
    local program="$2"
    export XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache"
    unset VORTELL_LOG VORTELL_SIP_DEBUG VORTELL_TEST_BRIDGE
    export VORTELL_TEST_PROVIDER_BASE="deepgram=http://127.0.0.1:9"

    "$program" >"$root/stdout" 2>"$root/stderr" &
    pid=$!

    log="$XDG_STATE_HOME/vortell/logs/vortell.log"
    # Bounds are generous: CI runs this beside other tests on two cores, under the sanitizers.
    for _ in $(seq 1 1200); do
        if [ -d "$XDG_DATA_HOME/vortell/bin" ] && grep -q "pornire: gata" "$log" 2>/dev/null; then break; fi
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        sleep 0.05
    done

    kill -0 "$pid" 2>/dev/null || fail "the process ended before it was asked to"
    for d in "" models recordings documents bin; do
        dir="$XDG_DATA_HOME/vortell/$d"
        [ -d "$dir" ] || fail "missing folder $dir"
        [ "$(stat -c %a "$dir")" = 700 ] || fail "$dir is not 0700"
    done
    grep -q "pornire: gata" "$log" || fail "start-up did not finish within 60 s"
    grep -q "VORTELL_TEST_PROVIDER_BASE este ignorată" "$log" || fail "the test-only provider addresses were not refused"
    grep -q "folosește adresa de test" "$log" && fail "a test-only provider address was taken outside the test mode"
    [ -z "${while_up:-}" ] || "$while_up"

    kill -TERM "$pid"
    local status=0
    for _ in $(seq 1 1200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "still running 60 s after SIGTERM"
    fi
    wait "$pid" || status=$?
    pid=""
    [ "$status" -eq 0 ] || fail "exit status $status"
    grep -q "oprire: gata" "$log" || fail "no orderly shutdown in the log"
    # A stop the application asked for is no error of the loops it ends.
    grep -q "bucla s-a oprit neașteptat" "$log" && fail "the orderly stop was logged as an unexpected end"
    grep -q "ies fără să aștept" "$log" && fail "the stop ended without waiting for its work"
    return 0
}

root="$(mktemp -d)"
run_row "the program as built" "$bin"
echo "ok  the program as built"

rm -rf "$root"
root="$(mktemp -d)"
copy="$root/program"
mkdir -p "$copy/resources"
cp "$bin" "$copy/vortell"
for f in "$(dirname "$bin")"/resources/*; do ln -s "$f" "$copy/resources/"; done
rm -f "$copy/resources/libsherpa-onnx-c-api.so"
cp "$hung_library" "$copy/resources/libsherpa-onnx-c-api.so"
while_up=loader_not_lowered run_row "a speech-detector load that never ends" "$copy/vortell"
grep -q "detectorul de vorbire:" "$log" && fail "the stand-in library's load ended"
grep -q "oprire: gata (fără să aștept încărcarea detectorului de vorbire)" "$log" ||
    fail "the stop did not say it left the detector's load"
echo "ok  a speech-detector load that never ends"
