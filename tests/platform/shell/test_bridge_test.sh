#!/usr/bin/env bash
# The browser test transport of the real binary (no display needed): the page with its policy
# header, Host checked, the WebSocket exchange of test_bridge_client.mjs, and a page that asks
# without reading (test_bridge_unread.mjs).
#   test_bridge_test.sh <vortell binary> <ui folder>
# What must happen is awaited up to a minute: the test may run on two CPUs that other work starves.
set -u
bin="$1"; ui="$2"
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 0; }
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 0; }
[ -f "$ui/node_modules/ws/index.js" ] || { echo "SKIP: ui/node_modules/ws is not installed"; exit 0; }
root="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
    rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$root/stderr"; exit 1; }
export XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config"
# A small quarantine: the memory a page that does not read costs is measured, and freed blocks
# held back by the sanitizer would count as used.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:quarantine_size_mb=16"
env -u DISPLAY -u WAYLAND_DISPLAY VORTELL_TEST_BRIDGE=1 "$bin" >"$root/stdout" 2>"$root/stderr" &
pid=$!
for _ in $(seq 1 600); do
    grep -q "^test-bridge: " "$root/stdout" && break
    kill -0 "$pid" 2>/dev/null || fail "the process ended"
    sleep 0.1
done
url="$(sed -n 's/^test-bridge: //p' "$root/stdout" | head -1)"
[ -n "$url" ] || fail "no test-bridge line"
port="$(echo "$url" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')"
curl -s -m 60 -D "$root/headers" -o "$root/page" "$url" || fail "page not served"
grep -qi "^Content-Security-Policy: default-src 'self'" "$root/headers" || fail "no policy header"
grep -q "<title>Vortell</title>" "$root/page" || fail "not the page"
code="$(curl -s -m 60 -o /dev/null -w '%{http_code}' -H "Host: localhost:$port" "$url")"
[ "$code" = 403 ] || fail "a foreign Host got $code"
node "$(dirname "$0")/test_bridge_client.mjs" "$ui/node_modules/ws/index.js" "$url" || fail "bridge exchange"
node "$(dirname "$0")/test_bridge_unread.mjs" "$ui/node_modules/ws/index.js" "$url" "$pid" \
    "$XDG_STATE_HOME/vortell/logs/vortell.log" || fail "a page that does not read"

# Recordings beside the page: the application's own folder, a Range answer, the token required.
token="${url##*token=}"
rec="$XDG_DATA_HOME/vortell/recordings/c0ffee00.wav"
printf 'RIFF0123456789abcdef' >"$rec"
enc="$(printf '%s' "$rec" | sed 's|/|%2F|g')"
code="$(curl -s -m 60 -o "$root/part" -w '%{http_code}' -H 'Range: bytes=4-7' "http://127.0.0.1:$port/asset/$enc?token=$token")"
[ "$code" = 206 ] && [ "$(cat "$root/part")" = 0123 ] || fail "recording range answered $code"
# The token with its last character changed (to "1" when it already is "0"): always wrong.
case "$token" in *0) wrong="${token%?}1" ;; *) wrong="${token%?}0" ;; esac
code="$(curl -s -m 60 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/asset/$enc?token=$wrong")"
[ "$code" = 403 ] || fail "a recording with a wrong token got $code"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"

# A normal run has no transport: no page address, no listening socket, and the dispatcher does not
# know the test-only commands.
# Its own start line: the log folder already holds the first run's.
started() { [ "$(cat "$XDG_STATE_HOME"/vortell/logs/* 2>/dev/null | grep -c "pornire: gata")" -gt "$earlier" ]; }
earlier="$(cat "$XDG_STATE_HOME"/vortell/logs/* 2>/dev/null | grep -c "pornire: gata")"
env -u DISPLAY -u WAYLAND_DISPLAY -u VORTELL_TEST_BRIDGE "$bin" >"$root/stdout2" 2>"$root/stderr" &
pid=$!
for _ in $(seq 1 600); do
    started && break
    kill -0 "$pid" 2>/dev/null || fail "the normal run ended"
    sleep 0.1
done
started || fail "the normal run did not start"
grep -q "test-bridge" "$root/stdout2" && fail "a normal run printed a test-bridge address"
# The local server (webhooks, the voice test) is the one socket it listens on, at the address it logs.
if command -v ss >/dev/null; then
    server="$(cat "$XDG_STATE_HOME"/vortell/logs/* 2>/dev/null | sed -n 's|.*server: ascult pe http://\([0-9.]*:[0-9]*\).*|\1|p' | tail -1)"
    others="$(ss -Hltnp 2>/dev/null | grep "pid=$pid," | grep -v " ${server:-none} ")"
    [ -z "$others" ] || fail "a normal run listens on a TCP port besides the local server: $others"
fi
kill -TERM "$pid"
wait "$pid" || true
pid=""
out="$("$bin" invoke test_emit_event '{"name":"call:started","payload":null}' 2>&1)" && fail "invoke ran the test command: $out"
echo "$out" | grep -q "test_emit_event not found" || fail "invoke: $out"
out="$("$bin" invoke test_dialog_answer '{"paths":["/tmp/a"]}' 2>&1)" && fail "invoke ran the dialog command: $out"
echo "$out" | grep -q "test_dialog_answer not found" || fail "invoke: $out"
echo "ok"
