#!/usr/bin/env bash
# The command-line entry against a fresh data folder: creates an agent from a template, lists it,
# reads the settings, and checks the two failure forms. Standard output must hold the answer
# alone (it is parsed as JSON). The vault is exercised without any session bus (it must refuse
# with `secrets`) and, when gnome-keyring is installed, inside a private D-Bus session.
set -u
bin="$1"

if [ "${VORTELL_INVOKE_INNER:-}" != 1 ]; then
    root="$(mktemp -d)"
    trap 'rm -rf "$root"' EXIT
    export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" \
        XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config" XDG_RUNTIME_DIR="$root/run"
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset VORTELL_LOG VORTELL_SIP_DEBUG DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
fi

py=/usr/bin/python3
fail() { echo "FAIL: $*"; exit 1; }
# json_get <text> <python expression over v>
json_get() { "$py" -c 'import json,sys; v=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

if [ "${VORTELL_INVOKE_INNER:-}" != 1 ]; then
    out=$("$bin" invoke agent_create_from_template '{"template":"receptionist"}') || fail "create: $out"
    id=$(json_get "$out" 'v["id"]') || fail "create answered no JSON: $out"
    [ "$(json_get "$out" 'v["status"]')" = active ] || fail "created agent not active: $out"
    [ -f "$XDG_DATA_HOME/vortell/vortell.sqlite" ] || fail "the database is not under XDG_DATA_HOME"

    out=$("$bin" invoke agent_list) || fail "list: $out"
    [ "$(json_get "$out" 'len(v)')" = 1 ] || fail "list: $out"
    [ "$(json_get "$out" 'v[0]["id"]')" = "$id" ] || fail "listed another agent: $out"

    out=$("$bin" invoke settings_get) || fail "settings: $out"
    [ "$(json_get "$out" 'v["language"]')" = ro ] || fail "settings: $out"
    [ "$(json_get "$out" 'list(v)[0]')" = theme ] || fail "settings keys out of order: $out"

    out=$("$bin" invoke agent_get '{"id":"nope"}') && fail "unknown agent answered: $out"
    [ "$(json_get "$out" 'v["code"]')" = not_found ] || fail "unknown agent: $out"

    out=$("$bin" invoke no_such_command) && fail "unknown command answered: $out"
    [ "$out" = "Command no_such_command not found" ] || fail "unknown command: $out"

    out=$("$bin" invoke call_get '{"id":5}') && fail "mistyped argument answered: $out"
    case "$out" in "invalid arguments for command call_get: key \`id\`"*) ;; *) fail "mistyped: $out" ;; esac

    # No session bus: the keyring cannot be reached and the vault says so.
    out=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$root/no-bus" "$bin" invoke agent_webhook_auth_set \
        "{\"agent_id\":\"$id\",\"value\":\"Bearer t-0001\"}") && fail "vault without keyring answered: $out"
    [ "$(json_get "$out" 'v["code"]')" = secrets ] || fail "vault without keyring: $out"

    if command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null; then
        export VORTELL_INVOKE_ID="$id"
        VORTELL_INVOKE_INNER=1 dbus-run-session -- "$0" "$bin" || exit 1
    else
        echo "keyring part skipped: gnome-keyring-daemon or dbus-run-session is not installed"
    fi
    echo ok
    exit 0
fi

# Inside a private session: a throw-away keyring, unlocked by its password on stdin.
printf '%s' test | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null' EXIT
for _ in $(seq 1200); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
done
id="$VORTELL_INVOKE_ID"
out=$("$bin" invoke agent_webhook_auth_set "{\"agent_id\":\"$id\",\"value\":\"Bearer t-0001\"}") || fail "set: $out"
[ "$(json_get "$out" 'v')" = "••••" ] || fail "set answered: $out"
out=$("$bin" invoke agent_get "{\"id\":\"$id\"}") || fail "get: $out"
[ "$(json_get "$out" 'v["webhooks"]["auth_header_ref"]')" = "agent:$id:webhook_auth" ] || fail "ref: $out"
out=$("$bin" invoke agent_webhook_auth_get "{\"agent_id\":\"$id\"}") || fail "masked: $out"
[ "$(json_get "$out" 'v')" = "••••" ] || fail "masked: $out"
