#!/usr/bin/env bash
# Real calls against the real binary: a private session bus with an unlocked gnome-keyring (the
# provider key and the SIP passwords are really saved), a throw-away HOME, no display.
#   real_call.sh <vortell binary>                           the real-call test (real_call.py)
#   real_call.sh <vortell binary> <script.py> [arguments]   another driver (the load run)
# The whole run is bounded by VORTELL_REAL_CALL_LIMIT seconds (default 230): the real-call test
# stops its calls in time to end within it, saying so and printing the application's warnings;
# a driver still running at the limit is stopped (SIGTERM), and the account it then prints (what
# was under way, the application's warnings) is waited for, up to `account_s`, before the run
# ends with status 124 and a last line that says it failed. Whatever way the run ends, no process it
# started outlives it: each carries the run's mark in its environment (VORTELL_REAL_CALL_RUN),
# and those left once the driver has ended (a daemon of the session bus, or what a driver killed
# at the limit left behind) are ended here and named.
# VORTELL_REAL_CALL_KEEP=1 keeps the throw-away HOME (the application's logs, sipp's logs) and
# prints where it is.
set -u
bin="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
script="${1:-$here/real_call.py}"
[ $# -gt 0 ] && shift
for tool in /usr/sbin/kamailio baresip sipp sox soxi espeak-ng dbus-run-session gnome-keyring-daemon /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"; exit 77; }
done
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "SKIP: python3-websockets is not installed"; exit 77; }
limit="${VORTELL_REAL_CALL_LIMIT:-230}"
home="$(mktemp -d)"
mark="$(basename "$home")-$$"
mkdir -p "$home/run" && chmod 700 "$home/run"

# Whether process $1 carries this run's mark in its environment (this script's own does not).
carries_mark() {
    { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -qxF "VORTELL_REAL_CALL_RUN=$mark"
}

# The processes that carry it.
marked() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid="${environ#/proc/}"
        pid="${pid%/environ}"
        carries_mark "$pid" && echo "$pid"
    done
}

status=0
timeout -k 10 "$limit" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$home/run" PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 \
    VORTELL_REAL_CALL_LIMIT="$limit" VORTELL_REAL_CALL_RUN="$mark" \
    dbus-run-session -- bash -c \
      'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec /usr/bin/python3 "$@"' \
      bash "$script" "$bin" "$home" "$@" || status=$?
if [ "$status" = 124 ]; then
    # The driver got the limit's SIGTERM too, but the session bus's end may have ended `timeout`
    # before the driver had printed its account: it is waited for, while it still runs.
    account_s=15
    driver=$(cat "$home/driver.pid" 2>/dev/null)
    until=$((SECONDS + account_s))
    while [ -n "$driver" ] && [ "$SECONDS" -lt "$until" ] && carries_mark "$driver"; do
        sleep 0.1
    done
    echo "real_call: FAIL: the run was stopped at its time limit of $limit s"
fi

left=$(marked)
if [ -n "$left" ]; then
    names=$(for pid in $left; do { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-60 | grep .; done |
        sort | uniq -c)
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
    # (A process that ended meanwhile has no name left, and needed no ending.)
    [ -n "$names" ] && printf 'real_call: ended what the run left running:\n%s\n' "$names"
fi
if [ "${VORTELL_REAL_CALL_KEEP:-0}" = 1 ]; then
    echo "real_call: the run's folder is kept in $home"
else
    rm -rf "$home"
fi
exit "$status"
