#!/usr/bin/python3
"""The load run of two or more builds side by side, in one interleaved series of pairs.

    side_by_side.py --build NAME=BINARY --build NAME=BINARY [--pairs N] [--out DIR] [-- LOAD_RUN_ARGS...]

e.g. this tree's release build against a release build of an older commit, each pair running
every build once, the order turned round in every other pair (A B, B A, A B, ...), so that a
machine whose load drifts over the series weighs on both alike:

    bench/real_calls/side_by_side.py --build new=build/release/vortell \\
        --build old=../old/build/release/vortell --pairs 4 -- --steps 100,200,300

Every run is this tree's load run (tests/real_call/real_call.sh with load_run.py and the
arguments after "--") against one build, with a fresh application, so the builds are measured
by the same harness, peers and fakes. Each run's output and figures (load_run.py --figures) stay
in DIR (default: a new folder under /tmp, printed at the start). At the end, per step and build:
the verdict of every run, the CPU per call of every run and their median, each pair's CPU per
call against the first build's in the same pair, the whole resident size and its growth per call
since the step before (the load run's MB and +MB/call), the detector's decisions (p99 and worst),
frames judged on the level alone, the fewest turns, SIP messages sent again, the after-call
summaries stored and the machine's load average during the step. Every run runs every step; a
step a run did not reach (its application ended first, or the run left no figures) is shown as
"-".

Run it inside a private network namespace, as the load run itself:
    unshare --net bash -c 'ip link set lo up && bench/real_calls/side_by_side.py ...'
The application's CPUs are the load run's (VORTELL_LOAD_APP_CPUS, e.g. "13,14"); each run may
take VORTELL_REAL_CALL_LIMIT seconds (default here 900).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))


def run_order(names, pairs):
    """The runs of the series: [(pair, name)], every pair running each build once, the order turned
    round in every other pair."""
    out = []
    for p in range(pairs):
        for name in (names if p % 2 == 0 else list(reversed(names))):
            out.append((p, name))
    return out


def load_figures(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def pct(v):
    return f"{v * 100:+.0f} %"


def report(names, pairs, figures):
    """The series' table, as lines. `figures`: {(pair, name): load_run.py's figures or None}."""
    steps = sorted({s["calls"] for f in figures.values() if f for s in f["steps"]})
    lines = []
    for n in steps:
        lines.append(f"{n} calls:")
        by = {}
        for name in names:
            by[name] = []
            for p in range(pairs):
                f = figures.get((p, name))
                by[name].append(next((s for s in f["steps"] if s["calls"] == n), None) if f else None)
        base = names[0]
        for name in names:
            runs = by[name]
            got = [s for s in runs if s]
            verdicts = " ".join(s["verdict"] if s else "-" for s in runs)
            cpu = [s["cpu_per_call"] for s in got]
            cells = " ".join(f"{s['cpu_per_call'] * 100:.2f}" if s else "-" for s in runs)
            line = (f"  {name:<12} verdicts {verdicts}; CPU per call % {cells}"
                    + (f" (median {statistics.median(cpu) * 100:.2f})" if cpu else ""))
            if name != base:
                ratios = [s["cpu_per_call"] / b["cpu_per_call"] - 1 for s, b in zip(runs, by[base])
                          if s and b and b["cpu_per_call"] > 0]
                if ratios:
                    line += (f"; against {base} in pairs " + ", ".join(pct(r) for r in ratios)
                             + f" (median {pct(statistics.median(ratios))})")
            lines.append(line)
            if got:
                total = statistics.median(s["rss_mb"] for s in got)
                growth = [s["mb_growth_per_call"] for s in got if s.get("mb_growth_per_call") is not None]
                growth_text = f"{statistics.median(growth):+.2f}" if growth else "-"
                dec = [s["decisions"] for s in got if s.get("decisions")]
                dec_text = (", ".join(f"{d['p99_ms']:.0f}/{d['worst_ms']:.0f}" for d in dec)
                            + " ms, level-judged " + ", ".join(f"{d['level']:,}" for d in dec)) if dec else "-"
                turns = min((s["caller_turns"][0] for s in got if s["caller_turns"]), default="-")
                agent = min((s["agent_turns"][0] for s in got if s["agent_turns"]), default="-")
                resent = sum(sum(s["retrans"].values()) for s in got)
                summaries = ", ".join(f"{s['summaries'][1]}/{s['summaries'][0]}" for s in got)
                ended = ", ".join(str(s["clock"]["jobs ended"]) if "clock" in s else "-" for s in got)
                lines.append(f"  {'':<12} MB {total:.0f} ({growth_text} per call since the step before); "
                             f"decisions p99/worst {dec_text}; "
                             f"fewest turns caller {turns}, agent {agent}; SIP sent again {resent}; "
                             f"summaries {summaries}; frame clock jobs ended {ended}; "
                             f"load {', '.join(s['load'].split()[0] for s in got)}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", required=True, metavar="NAME=BINARY",
                        help="a build to measure; the first is the one the others are compared with")
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--out", default=None, help="the folder for each run's output and figures")
    parser.add_argument("load_run_args", nargs=argparse.REMAINDER,
                        help="after --: the load run's arguments (e.g. --steps 100,200,300 --compete=same)")
    a = parser.parse_args()
    builds = []
    for b in a.build:
        name, sep, binary = b.partition("=")
        if not sep or not name or not os.access(binary, os.X_OK):
            parser.error(f"--build {b}: NAME=BINARY, with an executable BINARY")
        builds.append((name, os.path.abspath(binary)))
    names = [n for n, _ in builds]
    if len(set(names)) != len(names):
        parser.error("each build needs a name of its own")
    extra = a.load_run_args[1:] if a.load_run_args[:1] == ["--"] else a.load_run_args
    out = a.out or tempfile.mkdtemp(prefix="side-by-side-")
    os.makedirs(out, exist_ok=True)
    print(f"side by side: {', '.join(f'{n} ({b})' for n, b in builds)}, {a.pairs} pairs, load run arguments "
          f"{' '.join(extra) or '(none)'}; each run's output in {out}", flush=True)
    env = dict(os.environ)
    env.setdefault("VORTELL_REAL_CALL_LIMIT", "900")
    binaries = dict(builds)
    figures = {}
    for p, name in run_order(names, a.pairs):
        stem = os.path.join(out, f"pair{p + 1}-{name}")
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        print(f"---- pair {p + 1}, {name} ({time.strftime('%H:%M:%S')} UTC, load average {load})", flush=True)
        with open(stem + ".txt", "w") as log:
            proc = subprocess.Popen([os.path.join(TOP, "tests", "real_call", "real_call.sh"), binaries[name],
                                     os.path.join(HERE, "load_run.py"), *extra, "--figures", stem + ".json"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
            for line in proc.stdout:
                log.write(line)
                if line.startswith(("load run:", " ", "calls")) and not line.startswith("         "):
                    print(line, end="", flush=True)
            proc.wait()
        figures[(p, name)] = load_figures(stem + ".json")
        if figures[(p, name)] is None:
            print(f"side by side: the run of {name} in pair {p + 1} left no figures (exit status {proc.returncode}; "
                  f"see {stem}.txt)", flush=True)
    lines = report(names, a.pairs, figures)
    print("==== side by side")
    for line in lines:
        print(line)
    with open(os.path.join(out, "side_by_side.json"), "w") as f:
        json.dump({"builds": builds, "pairs": a.pairs, "args": extra,
                   "runs": [{"pair": p + 1, "build": n, "figures": v} for (p, n), v in sorted(figures.items())]},
                  f, indent=1)
    return 0 if all(figures.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
