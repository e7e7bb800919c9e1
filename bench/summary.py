#!/usr/bin/python3
"""The summary table of `make bench`: one line per benchmark, from the JSON files the benchmark
programs wrote (--benchmark_out), so the figures of every program read together at the end.

    bench/summary.py <folder of bench_*.json>

With repetitions (VORTELL_BENCH_REPETITIONS) a figure is shown as "median (best)": the machine is
shared and a timing's noise only ever adds time, so the best run is the closest to the code's own
cost and the median says how typical it is. Counters are shown with the benchmark's own names;
the few figures that have a target say whether they meet it.
"""

import json
import os
import re
import statistics
import sys

# Figures with a target: (benchmark name prefix, counter or "time_ms", test, text of the target).
TARGETS = [
    ("BM_CallerFrame", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_CallerFrameLiveStream", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_CallerFrameMonitored", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_CallerFrameSpeechModel", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_CallerFrameEnergyVad", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_CallerFrameSileroVad", "allocs_per_frame", lambda v: v == 0, "0 allocations per frame"),
    ("BM_SendTick", "allocs_per_tick", lambda v: v == 0, "0 allocations per send tick"),
    ("BM_ReceivePacket", "allocs_per_packet", lambda v: v == 0, "0 allocations per packet"),
    ("BM_SearchRank100kPassages384", "time_ms", lambda v: v < 30, "under 30 ms"),
    ("BM_ServiceSearch100kPassages384", "time_ms", lambda v: v < 30, "under 30 ms"),
    ("BM_ToolCalls100DeadServer", "sessions_left", lambda v: v == 0, "no session left behind"),
    ("BM_LogStallDuringScrub25MiB", "outputs_held_max_ms", lambda v: v < 1, "log outputs held under 1 ms"),
    ("BM_CallListPageHugeTexts30MB", "answer_bytes", lambda v: v < 1_000_000, "a page under 1 MB"),
    ("BM_CallListPageBoundedTexts", "answer_bytes", lambda v: v < 1_000_000, "a page under 1 MB"),
]
# Counters that are larger is better: their best is the highest.
HIGHER_IS_BETTER = ("per_s", "/s", "per_second", "calls_per_core", "embeddings_per_s")
TABLE_LINE = re.compile(r"^(load run|soak|SKIP|\s*calls\s|\s*batch\s|\s*\d+\s)")
TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def fmt(v):
    if isinstance(v, str):
        return v
    a = abs(v)
    if a == 0:
        return "0"
    if a >= 1e9:
        return f"{v / 1e9:.2f}G"
    if a >= 1e6:
        return f"{v / 1e6:.2f}M"
    if a >= 1e4:
        return f"{v / 1e3:.1f}k"
    if a >= 100:
        return f"{v:.0f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def higher_is_better(name):
    return any(name.endswith(s) for s in HIGHER_IS_BETTER)


def figure(values, name):
    """ "median (best)" over repetitions, or the one value."""
    if len(values) == 1:
        return fmt(values[0])
    best = max(values) if higher_is_better(name) else min(values)
    return f"{fmt(statistics.median(values))} ({fmt(best)})"


def time_text(ms_values):
    def one(ms):
        if ms >= 1000:
            return f"{ms / 1000:.2f} s"
        if ms >= 1:
            return f"{ms:.2f} ms"
        if ms >= 1e-3:
            return f"{ms * 1e3:.2f} µs"
        return f"{ms * 1e6:.0f} ns"

    if len(ms_values) == 1:
        return one(ms_values[0])
    return f"{one(statistics.median(ms_values))} ({one(min(ms_values))})"


SKIP_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
             "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
             "aggregate_name", "aggregate_unit", "error_occurred", "error_message"}


def rows_of(path):
    """(benchmark, [time ms per repetition], {counter: [values]}, error) in the file's order."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        row = rows.setdefault(name, {"times": [], "counters": {}, "error": None})
        if b.get("error_occurred"):
            row["error"] = b.get("error_message", "error")
            continue
        # Manual-time and real-time benchmarks report wall time; the others CPU time of the thread.
        t = b["real_time"] if "manual_time" in b["name"] or "real_time" in b["name"] else b["cpu_time"]
        row["times"].append(t * TO_MS.get(b.get("time_unit", "ns"), 1e-6))
        for k, v in b.items():
            if k in SKIP_KEYS or not isinstance(v, (int, float)):
                continue
            row["counters"].setdefault(k, []).append(float(v))
    return rows


def main(folder):
    files = sorted(f for f in os.listdir(folder) if f.endswith(".json"))
    lines = []
    verdicts = []
    for file in files:
        program = file[:-5]
        try:
            rows = rows_of(os.path.join(folder, file))
        except (OSError, ValueError) as e:
            lines.append((program, "-", "-", f"its figures could not be read: {e}"))
            continue
        for name, row in rows.items():
            if row["error"]:
                lines.append((program, name, "-", f"NOT MEASURED: {row['error']}"))
                verdicts.append(f"{program} {name}: not measured ({row['error']})")
                continue
            counters = "  ".join(f"{k}={figure(v, k)}" for k, v in row["counters"].items())
            lines.append((program, name, time_text(row["times"]), counters))
            for prefix, key, ok, text in TARGETS:
                if name.split("/")[0] != prefix:
                    continue
                values = [statistics.median(row["times"])] if key == "time_ms" else row["counters"].get(key)
                if not values:
                    continue
                value = statistics.median(values)
                verdicts.append(f"{'meets' if ok(value) else 'MISSES'} {text}: {program} {name} "
                                f"({fmt(value)}{' ms' if key == 'time_ms' else ''})")
    w0 = max((len(l[0]) for l in lines), default=0)
    w1 = max((len(l[1]) for l in lines), default=0)
    w2 = max((len(l[2]) for l in lines), default=0)
    print()
    print("Summary of the benchmark programs (time per iteration; with repetitions: median (best))")
    print(f"{'program':<{w0}}  {'benchmark':<{w1}}  {'time':>{w2}}  figures")
    last = None
    for program, name, t, counters in lines:
        shown = program if program != last else ""
        last = program
        print(f"{shown:<{w0}}  {name:<{w1}}  {t:>{w2}}  {counters}")
    for run, title in (("load_run.txt", "Load run"), ("soak.txt", "Soak")):
        path = os.path.join(folder, run)
        if not os.path.exists(path):
            continue
        print()
        print(f"{title} (bench/real_calls/load_run.py):")
        with open(path, errors="replace") as f:
            for line in f:
                # The run's own table and verdict lines; the calls it lists below a step stay above.
                if TABLE_LINE.match(line):
                    print("  " + line.rstrip())
    if verdicts:
        print()
        print("Targets:")
        for v in verdicts:
            print(f"  {v}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
