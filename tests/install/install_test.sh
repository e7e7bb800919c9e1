#!/usr/bin/env bash
# `make install` into a throw-away home, the installed copy started from its launcher entry's Exec
# under Xvfb with the source tree hidden (an empty folder in its place, as if moved away), its
# window and its resources folder checked, the login item turned on from it; then a release made
# by scripts/package, served over https on 127.0.0.1, found, downloaded, verified and installed by
# that copy, which restarts into it; and `make uninstall`, which leaves the user's data and nothing
# else.
#   install_test.sh <source tree> <build folder with vortell and resources/>
set -u
top="$1"; build="$2"
for p in xvfb-run dbus-run-session xprop xwininfo desktop-file-validate minisign openssl node unshare; do
    command -v "$p" >/dev/null || { echo "FAIL: $p is not installed (scripts/bootstrap)"; exit 1; }
done
[ -f "$top/ui/node_modules/ws/index.js" ] || { echo "FAIL: ui/node_modules/ws is missing (scripts/bootstrap)"; exit 1; }
if [ -z "${VORTELL_INSTALL_INNER:-}" ]; then
    export VORTELL_INSTALL_INNER=1
    exec timeout 280 xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- bash "$0" "$@"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
root="$(mktemp -d)"
home="$root/home"
mkdir -p "$home"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    rm -rf "$root"
}
trap cleanup EXIT
log="$home/.local/state/vortell/logs/vortell.log"
fail() {
    echo "FAIL: $*"
    echo "--- log"; tail -40 "$log" 2>/dev/null
    echo "--- stderr"; tail -20 "$root/stderr" 2>/dev/null
    exit 1
}
# Waits (at most $2 tenths of a second) until file $3 (default: the log) holds $1.
wait_for() {
    for _ in $(seq 1 "$2"); do
        grep -qF -- "$1" "${3:-$log}" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The user's environment of a fresh account: only HOME; every XDG folder its default.
as_user() { env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME HOME="$home" "$@"; }
# A command prefix that runs what follows it with the source tree hidden behind an empty folder,
# in a mount namespace of its own.
without_tree=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || without_tree=(unshare --user --map-root-user --mount --propagation private)
without_tree+=(-- bash -c 'mount -t tmpfs -o size=64k,mode=0755 tmpfs "$1" && shift && exec "$@"' hide "$top")
data="$home/.local/share/vortell"
launcher="$data/app/current/vortell"
entry="$home/.local/share/applications/ro.vortell.app.desktop"
version="$("$build/vortell" --version)" || fail "vortell --version"

# 1. make install, as an ordinary user would run it (FROM: the test build, already built), over
# the login item a build started in place (`make run`) left.
login_item="$home/.config/autostart/ro.vortell.app.desktop"
mkdir -p "$(dirname "$login_item")"
printf '[Desktop Entry]\nType=Application\nName=Vortell\nExec="%s" --autostart\nTerminal=false\n' "$build/vortell" >"$login_item"
as_user make -s -C "$top" install FROM="$build" >"$root/install.out" 2>&1 || { cat "$root/install.out"; fail "make install"; }
grep -qx "Exec=\"$launcher\" --autostart" "$login_item" || fail "the login item does not start the install: $(cat "$login_item")"
grep -qx "Name=Vortell" "$login_item" || fail "the login item lost its other lines"
[ "$(readlink "$data/app/current")" = "$version" ] || fail "app/current does not point at $version"
[ -x "$data/app/$version/vortell" ] || fail "no program in app/$version"
for f in silero_vad_v5.onnx libsherpa-onnx-c-api.so libonnxruntime.so icons/vortell.svg; do
    [ -f "$data/app/$version/resources/$f" ] || fail "resources/$f is not installed"
done
desktop-file-validate "$entry" || fail "the launcher entry does not validate"
grep -qx "Exec=\"$launcher\"" "$entry" || fail "the entry does not start $launcher: $(grep ^Exec "$entry")"
grep -qx "Icon=ro.vortell.app" "$entry" || fail "no icon named in the entry"
for size in 32 128 256; do
    png="$home/.local/share/icons/hicolor/${size}x${size}/apps/ro.vortell.app.png"
    # A PNG's width and height: two big-endian 32-bit numbers at byte 16.
    [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" | tr -s ' ')" = " $size $size" ] || fail "no ${size} px icon"
done
[ -f "$home/.local/share/icons/hicolor/scalable/apps/ro.vortell.app.svg" ] || fail "no scalable icon"

# 2. A release of the next version made by scripts/package (a stand-in program that notes how it
# was started), on a feed over https behind a throw-away CA.
mkdir -p "$root/ca" "$root/feed" "$root/next/resources/icons"
(cd "$root/ca" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Vortell install test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext &&
    openssl x509 -req -days 2 -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile server.ext -out server.pem) \
    >/dev/null 2>&1 || fail "test CA"
minisign -G -W -p "$root/release.pub" -s "$root/release.key" >/dev/null || fail "minisign -G"
/usr/bin/python3 "$top/tests/peers/release_feed.py" --dir "$root/feed" --cert "$root/ca/server.pem" \
    --key "$root/ca/server.key" >"$root/feed.out" 2>&1 &
pids+=($!)
wait_for "port " 600 "$root/feed.out" || fail "the release feed did not start"
port="$(sed -n 's/^port //p' "$root/feed.out")"
cat >"$root/next/vortell" <<'EOF'
#!/bin/sh
echo "$0 $*" >"$NEXT_VERSION_STARTED"
EOF
chmod 0755 "$root/next/vortell"
cp "$build/resources/icons/"* "$root/next/resources/icons/"
echo "- steadier calls" >"$root/notes.md"
"$top/scripts/package" --from "$root/next" --version 9.0.0 --feed "https://127.0.0.1:$port/feed.json" \
    --package-url "https://127.0.0.1:$port/assets" --key "$root/release.key" --notes "$root/notes.md" \
    --out "$root/feed" >"$root/package.out" 2>&1 || { cat "$root/package.out"; fail "scripts/package"; }
# Releases the installed copies could not take are refused, and nothing is written: a public key
# that does not verify the signature, a plain-http feed, a build that looks for another feed.
minisign -G -W -p "$root/other.pub" -s "$root/other.key" >/dev/null || fail "minisign -G"
cp -R "$root/next" "$root/built"
printf 'VORTELL_UPDATE_FEED:STRING=https://elsewhere.example/feed.json\nVORTELL_UPDATE_PUBKEY:STRING=%s\n' \
    "$(base64 -w0 "$root/release.pub")" >"$root/built/CMakeCache.txt"
for refused in "--from $root/next --version 9.0.1 --feed https://127.0.0.1:$port/feed.json --pub $root/other.pub|does not verify" \
               "--from $root/next --version 9.0.1 --feed http://127.0.0.1:$port/feed.json|must begin with https://" \
               "--from $root/built --feed https://127.0.0.1:$port/feed.json|not built with this feed and key"; do
    args=${refused%|*}
    # shellcheck disable=SC2086  # the arguments are words without blanks
    if "$top/scripts/package" $args --key "$root/release.key" --out "$root/refused" >"$root/refused.out" 2>&1; then
        fail "scripts/package $args was not refused"
    fi
    grep -qF "${refused#*|}" "$root/refused.out" || fail "scripts/package $args: $(cat "$root/refused.out")"
    [ -z "$(ls -A "$root/refused" 2>/dev/null)" ] || fail "scripts/package $args left $(ls "$root/refused")"
done

# 3. The installed copy, started as the launcher starts it, with the source tree gone; in the
# test mode, whose transport drives it and whose feed and key are the test's.
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
eval "argv=($exec_line)"  # the entry's quoting, as the launcher reads it (a path in double quotes)
as_user env VORTELL_TEST_BRIDGE=1 VORTELL_TEST_PROVIDER_BASE="update_feed=https://127.0.0.1:$port/feed.json" \
    VORTELL_TEST_UPDATE_PUBKEY="$(base64 -w0 "$root/release.pub")" VORTELL_TEST_CA_FILE="$root/ca/ca.pem" \
    NEXT_VERSION_STARTED="$root/started" "${without_tree[@]}" "${argv[@]}" >"$root/stdout" 2>"$root/stderr" &
app=$!
pids+=($app)
wait_for "fereastra principală afișată" 600 || fail "the window did not appear"
line="$(grep -F "resursele programului" "$log")"
case "$line" in
    *"modelul Silero $data/app/$version/resources/silero_vad_v5.onnx, biblioteca sherpa-onnx $data/app/$version/resources/"*) ;;
    *) fail "the resources are not the installed ones: $line" ;;
esac
wait_for "actualizări: active (instalare automată: da)" 600 || fail "the installed copy does not update itself"
# The window's class is the one the launcher entry names.
class=""
for w in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) "Vortell".*/\1/p'); do
    class="$(xprop -id "$w" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"/\2/p')"
done
[ "$class" = "$(sed -n 's/^StartupWMClass=//p' "$entry")" ] || fail "window class \"$class\" is not the entry's StartupWMClass"

wait_for "test-bridge: " 600 "$root/stdout" || fail "no test transport"
url="$(sed -n 's/^test-bridge: //p' "$root/stdout" | head -1)"
call() { node "$top/tests/install/bridge_call.mjs" "$top/ui/node_modules/ws/index.js" "$url" "$@"; }
# The login item, turned on in the installed copy, starts the same link.
call settings_update '{"patch":{"autostart":true}}' >/dev/null || fail "settings_update"
grep -qx "Exec=\"$launcher\" --autostart" "$login_item" || fail "the login item does not start $launcher"
status="$(call update_check '{}')" || fail "update_check: $status"
case "$status" in *'"version":"9.0.0"'*) ;; *) fail "the release was not found: $status" ;; esac
case "$status" in *'"notes":"- steadier calls\n"'*) ;; *) fail "the release notes were not read: $status" ;; esac
call update_install '{}' >/dev/null || fail "update_install"
wait_for "$launcher" 600 "$root/started" || fail "the new version was not started"
wait "$app"; code=$?
[ "$code" -eq 0 ] || fail "the installed copy ended with $code"
[ "$(cat "$root/started")" = "$launcher " ] || fail "the restart started: $(cat "$root/started")"
[ "$(readlink "$data/app/current")" = 9.0.0 ] || fail "app/current is not the new version"
cmp -s "$data/app/9.0.0/vortell" "$root/next/vortell" || fail "the new version's program is not the released one"
grep -qF "actualizări: versiunea 9.0.0 descărcată și verificată" "$log" || fail "no verified download in the log"

# 4. make uninstall: the program, its versions, a package downloaded and not yet installed, the
# entry, the icons and the login item go; the user's data stays.
mkdir -p "$home/.cache/vortell/updates"
echo pending >"$home/.cache/vortell/updates/vortell-9.0.1-linux-x86_64.tar.gz"
as_user make -s -C "$top" uninstall >"$root/uninstall.out" 2>&1 || { cat "$root/uninstall.out"; fail "make uninstall"; }
[ -f "$data/vortell.sqlite" ] || fail "the user's database was removed"
left="$(cd "$home" && find . -mindepth 1 \( -path ./.local/share/vortell -o -path ./.local/state/vortell \
    -o -path ./.cache/vortell \) -prune -o -type f -print -o -type l -print)"
[ -z "$left" ] || fail "left behind: $left"
[ ! -e "$data/app" ] || fail "app/ is still there"
[ ! -e "$home/.cache/vortell/updates" ] || fail "the downloaded packages are still there"

# 5. Installed and removed without ever running: the home is as it was.
home="$root/home2"
mkdir -p "$home" "$root/bare/resources"
cp -R "$root/next/resources/icons" "$root/bare/resources/"
printf '#!/bin/sh\necho 2.0.0\n' >"$root/bare/vortell"
chmod 0755 "$root/bare/vortell"
as_user make -s -C "$top" install FROM="$root/bare" >"$root/install2.out" 2>&1 || { cat "$root/install2.out"; fail "make install (2)"; }
as_user make -s -C "$top" uninstall >/dev/null 2>&1 || fail "make uninstall (2)"
left="$(cd "$home" && find . -mindepth 1)"
[ -z "$left" ] || fail "an install that never ran left: $left"
echo "ok"
