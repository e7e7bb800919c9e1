#!/usr/bin/env bash
# Runs the probe with the --benchmark_ arguments written in scripts/bench with literal values
# (those taken from a variable, like the output file or a filter, are left out).
#   args_test.sh <scripts/bench> <probe>
set -euo pipefail
mapfile -t args < <(grep -oE -- '--benchmark_[a-z_]+=[^ )"$][^ )"]*' "$1")
[ "${#args[@]}" -gt 0 ] || { echo "FAIL: no --benchmark_ argument in $1"; exit 1; }
out="$("$2" "${args[@]}" 2>&1)" || { echo "FAIL: the benchmark library refused ${args[*]}:"; echo "$out"; exit 1; }
grep -q BM_Nothing <<<"$out" || { echo "FAIL: no measurement:"; echo "$out"; exit 1; }
