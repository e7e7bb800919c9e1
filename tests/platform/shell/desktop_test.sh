#!/usr/bin/env bash
# The real binary under Xvfb with its own session bus: a data folder that cannot be created fails
# start-up; "--autostart" with keep-in-tray starts hidden; a second launch shows the first
# window; the tray's Activate shows it; the tray's "quit" ends the process with status 0; the page
# loads from the embedded assets and a screenshot is written into the build folder.
#   desktop_test.sh <vortell binary> <build folder for the screenshot>
set -u
bin="$1"; out="$2"
for p in xvfb-run dbus-run-session gdbus; do
    command -v "$p" >/dev/null || { echo "SKIP: $p is not installed"; exit 0; }
done
if [ -z "${VORTELL_SHELL_INNER:-}" ]; then
    export VORTELL_SHELL_INNER=1
    exec timeout 170 xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash "$0" "$@"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
root="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
    rm -rf "$root"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- log"; cat "$root/state/vortell/logs/vortell.log" 2>/dev/null | tail -40
    echo "--- stderr"; tail -20 "$root/stderr" 2>/dev/null
    exit 1
}
# Waits (at most $2 tenths of a second) until the log holds $1.
wait_log() {
    for _ in $(seq 1 "$2"); do
        grep -q -- "$1" "$root/state/vortell/logs/vortell.log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
count_log() { grep -c -- "$1" "$root/state/vortell/logs/vortell.log" 2>/dev/null || true; }

# 1. A data folder that cannot be created.
touch "$root/not-a-folder"
XDG_DATA_HOME="$root/not-a-folder" XDG_STATE_HOME="$root/state-bad" XDG_CONFIG_HOME="$root/config" \
    "$bin" >"$root/stdout" 2>"$root/stderr"
status=$?
[ "$status" -eq 101 ] || fail "start-up with an impossible data folder ended with $status, not 101"
grep -q "Vortell nu a putut porni" "$root/stderr" || fail "no start-up failure message"

export XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache" \
    XDG_CONFIG_HOME="$root/config"
export VORTELL_TEST_SCREENSHOT="$out/shell-window.png"
rm -f "$VORTELL_TEST_SCREENSHOT"

# 2. Started by the login item with keep-in-tray on (the default): hidden.
"$bin" --autostart >"$root/stdout" 2>"$root/stderr" &
pid=$!
wait_log "pornire: gata" 600 || fail "start-up did not finish"
wait_log "fereastra principală pornește ascunsă" 600 || fail "the window did not start hidden"
[ "$(count_log 'fereastra principală afișată')" -eq 0 ] || fail "the window was shown"
wait_log "pagina încărcată: vortell://app/index.html" 600 || fail "the page did not load from the embedded assets"

# 3. A second launch hands over to the first and ends.
"$bin" >"$root/stdout2" 2>"$root/stderr2"
status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with $status"
wait_log "fereastra principală afișată" 600 || fail "the second launch did not show the first window"
wait_log "captură scrisă" 600 || fail "no screenshot was written"
[ -s "$VORTELL_TEST_SCREENSHOT" ] || fail "the screenshot is empty"

# 4. The tray item: Activate shows the window; "quit" (menu id 3) ends the process with 0.
name="org.kde.StatusNotifierItem-$pid-1"
wait_log "tray: iconița este exportată" 600 || fail "no tray item"
before="$(count_log 'fereastra principală afișată')"
gdbus call --session --dest "$name" --object-path /StatusNotifierItem \
    --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate failed"
for _ in $(seq 1 600); do
    [ "$(count_log 'fereastra principală afișată')" -gt "$before" ] && break
    sleep 0.1
done
[ "$(count_log 'fereastra principală afișată')" -gt "$before" ] || fail "tray activation did not show the window"
gdbus call --session --dest "$name" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event 3 clicked '<int32 0>' 0 >/dev/null || fail "menu event failed"
status=0
for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 60 s after the tray's quit"
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "quit from the tray ended with $status"
wait_log "oprire: gata" 600 || fail "no orderly shutdown"
echo "ok"
