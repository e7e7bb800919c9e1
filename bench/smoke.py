#!/usr/bin/python3
"""A benchmark program's smoke run, as CTest runs each program of the test build: every benchmark
once over its small fixture (VORTELL_BENCH_SMOKE, bench/smoke.h), no minimum time. It fails when
the program ends with an error or a signal (a sanitizer's report, an abort), when it measured
nothing, or when a benchmark could not measure (its error is named).

    bench/smoke.py <benchmark program> [arguments for it, e.g. --benchmark_filter=...]
"""

import json
import os
import signal
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, extra = argv[1], argv[2:]
    name = os.path.basename(program)
    env = dict(os.environ, VORTELL_BENCH_SMOKE="1")
    with tempfile.TemporaryDirectory(prefix="vortell-bench-smoke-") as scratch:
        out = os.path.join(scratch, "figures.json")
        # The minimum time in plain seconds, as scripts/bench gives it (Debian 12's Google
        # Benchmark refuses a unit suffix); 0 runs each benchmark once.
        args = [program, "--benchmark_min_time=0", f"--benchmark_out={out}", "--benchmark_out_format=json", *extra]
        print("smoke:", " ".join(args), flush=True)
        status = subprocess.run(args, env=env).returncode
        if status < 0:
            print(f"FAIL: {name} was ended by signal {signal.Signals(-status).name}")
            return 1
        if status != 0:
            print(f"FAIL: {name} ended with status {status}")
            return 1
        try:
            with open(out) as f:
                ran = json.load(f).get("benchmarks", [])
        except (OSError, ValueError) as e:
            print(f"FAIL: {name} left no readable figures: {e}")
            return 1
    if not ran:
        print(f"FAIL: {name} ran no benchmark")
        return 1
    failed = [f"{b.get('name', '?')}: {b.get('error_message', 'error')}" for b in ran if b.get("error_occurred")]
    if failed:
        print(f"FAIL: {name}: {len(failed)} benchmark(s) could not measure:")
        for line in failed:
            print(f"  {line}")
        return 1
    print(f"smoke: {name}: {len(ran)} benchmark(s) ran to their end")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
