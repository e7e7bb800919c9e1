#!/usr/bin/env bash
# Runs a test program with a private D-Bus daemon as its "system bus" (DBUS_SYSTEM_BUS_ADDRESS)
# and the fake RealtimeKit on it; both in a process group of their own, ended with it.
set -u
test_bin="$1"
here="$(cd "$(dirname "$0")" && pwd)"
command -v dbus-daemon >/dev/null || { echo "SKIP: dbus-daemon is not installed"; exit 77; }
/usr/bin/python3 -c 'import dbus, gi; from gi.repository import GLib' 2>/dev/null ||
    { echo "SKIP: python3-dbus or python3-gi is not installed"; exit 77; }
dir="$(mktemp -d)"
cleanup() {
    [ -n "${peers:-}" ] && kill -- -"$peers" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
# The bus and the fake in a group of their own (setsid), so the cleanup ends both and nothing else.
setsid bash -c 'dbus-daemon --config-file="$1" --nofork --nopidfile &
    for _ in $(seq 1 3000); do [ -S "$3" ] && break; sleep 0.02; done
    exec /usr/bin/python3 "$2"' \
    bash "$dir/bus.conf" "$here/fake_rtkit.py" "$dir/bus" >"$dir/fake.out" 2>"$dir/fake.err" &
peers=$!
for _ in $(seq 1 1200); do
    grep -q ready "$dir/fake.out" 2>/dev/null && break
    if ! kill -0 "$peers" 2>/dev/null; then
        echo "the fake RealtimeKit did not start:"; cat "$dir/fake.err"; exit 1
    fi
    sleep 0.05
done
grep -q ready "$dir/fake.out" || { echo "the fake RealtimeKit did not start:"; cat "$dir/fake.err"; exit 1; }
"$test_bin" --gtest_brief=1
