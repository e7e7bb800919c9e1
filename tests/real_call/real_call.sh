#!/usr/bin/env bash
# Real calls against the real binary: a private session bus with an unlocked gnome-keyring (the
# provider key and the SIP passwords are really saved), a throw-away HOME, no display.
#   real_call.sh <vortell binary>                           the real-call test (real_call.py)
#   real_call.sh <vortell binary> <script.py> [arguments]   another driver (the load run)
# The whole run is bounded by VORTELL_REAL_CALL_LIMIT seconds (default 230).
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
home="$(mktemp -d)"
mkdir -p "$home/run" && chmod 700 "$home/run"
status=0
timeout -k 10 "${VORTELL_REAL_CALL_LIMIT:-230}" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$home/run" PYTHONPATH="$here" PYTHONDONTWRITEBYTECODE=1 \
    dbus-run-session -- bash -c \
      'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec /usr/bin/python3 "$@"' \
      bash "$script" "$bin" "$home" "$@" || status=$?
if [ "${VORTELL_REAL_CALL_KEEP:-0}" = 1 ]; then
    echo "real_call: the run's folder is kept in $home"
else
    rm -rf "$home"
fi
exit "$status"
