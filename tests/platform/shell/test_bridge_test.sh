#!/usr/bin/env bash
# The browser test transport of the real binary (no display needed): the page with its policy
# header, Host checked, and the WebSocket exchange of test_bridge_client.mjs.
#   test_bridge_test.sh <vortell binary> <ui folder>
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
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
env -u DISPLAY -u WAYLAND_DISPLAY VORTELL_TEST_BRIDGE=1 "$bin" >"$root/stdout" 2>"$root/stderr" &
pid=$!
for _ in $(seq 1 300); do
    grep -q "^test-bridge: " "$root/stdout" && break
    kill -0 "$pid" 2>/dev/null || fail "the process ended"
    sleep 0.1
done
url="$(sed -n 's/^test-bridge: //p' "$root/stdout" | head -1)"
[ -n "$url" ] || fail "no test-bridge line"
port="$(echo "$url" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')"
curl -s -m 10 -D "$root/headers" -o "$root/page" "$url" || fail "page not served"
grep -qi "^Content-Security-Policy: default-src 'self'" "$root/headers" || fail "no policy header"
grep -q "<title>Vortell</title>" "$root/page" || fail "not the page"
code="$(curl -s -m 10 -o /dev/null -w '%{http_code}' -H "Host: localhost:$port" "$url")"
[ "$code" = 403 ] || fail "a foreign Host got $code"
node "$(dirname "$0")/test_bridge_client.mjs" "$ui/node_modules/ws/index.js" "$url" || fail "bridge exchange"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "ok"
