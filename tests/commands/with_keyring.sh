#!/usr/bin/env bash
# Runs a chat test (`python3 SCRIPT ARGS...`) inside its own D-Bus session with an unlocked,
# throw-away gnome-keyring, so the commands that read the vault work as on a desktop. The keyring
# lives in a temporary HOME removed afterwards; skips (77) when the tools are missing.
set -u
for tool in dbus-run-session gnome-keyring-daemon /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/bootstrap installs it)"; exit 77; }
done
home="$(mktemp -d)"
mkdir -p "$home/run" && chmod 700 "$home/run"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    dbus-run-session -- bash -c \
      'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec /usr/bin/python3 "$@"' \
      bash "$@" || status=$?
rm -rf "$home"
exit "$status"
