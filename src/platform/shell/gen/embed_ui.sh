#!/usr/bin/env bash
# Build step: builds the web front end when its dependencies are installed, then embeds ui/dist
# (or, with no built front end, the minimal page beside this script) into a C++ source.
#   embed_ui.sh <generator> <ui dir> <output .cpp> <ON|OFF: run the front-end build>
set -eu
gen="$1"; ui="$2"; out="$3"; build="$4"
here="$(cd "$(dirname "$0")" && pwd)"

if [ "$build" = ON ] && [ -d "$ui/node_modules" ] && command -v npm >/dev/null; then
    # One front-end build at a time on this machine: several build folders share ui/dist.
    if ! flock -w 300 /tmp/vortell-ui-build.lock npm --prefix "$ui" run build >"$out.npm.log" 2>&1; then
        echo "embed_ui: the front-end build failed (see $out.npm.log); embedding what ui/dist holds" >&2
    fi
fi

if [ -f "$ui/dist/index.html" ] && [ -f "$ui/dist.meta.json" ]; then
    dist="$ui/dist"
    policy="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["policy_with_hashes"])' "$ui/dist.meta.json")"
else
    echo "embed_ui: no built front end in $ui/dist; embedding the minimal page" >&2
    dist="$here/minimal"
    policy="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["policy"])' "$ui/csp.json")"
fi
printf '%s\n' "$policy" >"$out.policy"
exec "$gen" "$dist" "$out.policy" "$out"
