#!/bin/bash
# Runs the keyring tests against gnome-keyring in a private D-Bus session:
#   1. without any session bus (the vault must fail with `secrets`, not read as empty);
#   2. inside dbus-run-session with a keyring unlocked by a throw-away password;
#   3. with that keyring locked, then again after a daemon restart to see the vault intact.
# HOME and the XDG folders point into a temporary folder, so the user's keyring is never used.
set -u
test_bin=$1

for tool in gnome-keyring-daemon dbus-run-session gdbus; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "keyring tests skipped: $tool is not installed"
        exit 77
    fi
done

if [ "${VORTELL_KEYRING_INNER:-}" != 1 ]; then
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config \
        XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run VORTELL_KEYRING_STATE=$work/state
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$VORTELL_KEYRING_STATE"
    chmod 700 "$XDG_RUNTIME_DIR"
    # No prompt can be shown: a locked keyring stays locked instead of waiting for a person.
    unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
    export VORTELL_KEYRING_SESSION=1

    echo "== without a session bus"
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus "$test_bin" --gtest_filter='NoSessionBus.*' || exit 1

    echo "== inside a private session"
    VORTELL_KEYRING_INNER=1 dbus-run-session -- "$0" "$test_bin"
    exit $?
fi

daemon=
start_daemon() {
    # The password on stdin unlocks (or creates) the login keyring of the temporary home.
    printf '%s' test | gnome-keyring-daemon --foreground --unlock --components=secrets \
        >>"$VORTELL_KEYRING_STATE/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 1200); do
        if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
            grep -q true; then
            return 0
        fi
        sleep 0.05
    done
    echo "gnome-keyring-daemon did not come up"; cat "$VORTELL_KEYRING_STATE/daemon.log"
    return 1
}
stop_daemon() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null
        wait "$daemon" 2>/dev/null
        daemon=
    fi
}
trap stop_daemon EXIT

start_daemon || exit 1
"$test_bin" --gtest_filter='Keyring.*:KeyringLocked.Refuses' || exit 1
# A new daemon reads the keyring file back: what the locked run left must still be there.
stop_daemon
start_daemon || exit 1
"$test_bin" --gtest_filter='KeyringLocked.VaultSurvived' || exit 1
