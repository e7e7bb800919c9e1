#!/usr/bin/env bash
# The real-call test's own time limit, against an application that hangs at its stop (the driver
# stops it with SIGSTOP as it asks it to stop): the run ends by its limit, prints the account any
# failure prints (a FAIL line for the application's stop, which was under way; the application's
# warning and error lines; the first call's line) and never reads as a pass. Two cases, run at
# once (the application is stopped most of the time, so they cost little CPU):
#   own      the driver's own limit comes first (VORTELL_REAL_CALL_LIMIT less its margin)
#   outside  real_call.sh's limit comes first: `timeout` sends the run SIGTERM with SIGCONT, which
#            wakes the stopped application, and that then stops cleanly
#   limit_test.sh <vortell binary>
set -u
bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# Long enough for the application's start in the test build on a starved machine, which comes
# first; the hang at the stop then takes the rest of it.
limit=60
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_case() {  # run_case <kind> <driver's margin>: the run's output, its status and its time
    local started=$SECONDS status
    VORTELL_REAL_CALL_LIMIT=$limit VORTELL_REAL_CALL_TEST_HANG=stop VORTELL_REAL_CALL_TEST_MARGIN=$2 \
        bash "$here/real_call.sh" "$bin" >"$work/$1.out" 2>&1
    status=$?
    echo "$status $((SECONDS - started))" >"$work/$1.status"
}
run_case own 15 &
run_case outside -20 &
wait

failed=0
for kind in own outside; do
    out="$work/$kind.out"
    read -r status took <"$work/$kind.status"
    echo "==== limit ($kind): the run's output"
    cat "$out"
    [ "$status" = 77 ] && exit 77
    check() {  # check <true or false> <what> [detail]
        if [ "$1" = true ]; then
            echo "ok      limit ($kind): $2"
        else
            echo "FAIL    limit ($kind): $2${3:+: $3}"
            failed=$((failed + 1))
        fi
    }
    has() { grep -qE "$1" "$out" && echo true || echo false; }
    lacks() { grep -qE "$1" "$out" && echo false || echo true; }
    # The ending real_call.sh allows itself past the limit: `timeout`'s grace before SIGKILL and the
    # wait for the driver's account.
    case "$kind" in
        own) want=1 most=$limit ;;
        outside) want=124 most=$((limit + 10 + 15)) ;;
    esac
    check "$([ "$status" = "$want" ] && echo true || echo false)" "the run fails with status $want" "status $status"
    check "$([ "$took" -le "$most" ] && echo true || echo false)" "the run ends within ${most} s" "it took ${took} s"
    check "$(has '^FAIL +the application stops cleanly after the calls: still under way')" \
        "a FAIL line names the application's stop, which was under way"
    check "$(lacks '^ok +the application stops cleanly')" "the application's stop is never counted as clean"
    check "$(has '^==== state/vortell/logs/[^ ]+ \(its [0-9]+ warning and error lines')" \
        "the application's warning and error lines are printed"
    check "$(has '^real call: the first call from its INVITE to its agent: ')" "the first call's line is printed"
    check "$(lacks '^real call: 0 failed')" "the driver never sums the run up as passed"
    if [ "$kind" = outside ]; then
        check "$(has '^real_call: FAIL: the run was stopped at its time limit')" "real_call.sh says the run failed at its limit"
    fi
done
echo "limit test: $([ "$failed" = 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed ($failed checks)")"
[ "$failed" = 0 ]
