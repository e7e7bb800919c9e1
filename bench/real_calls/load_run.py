#!/usr/bin/python3
"""The load run of `make bench`: concurrent SIP calls against the real application.

    tests/real_call/real_call.sh <vortell> bench/real_calls/load_run.py [--max N] [--hold S] [--steps N,N...]
        [--caller talking|voiced|noisy|pcap] [--compete[=separate|same]] [--scheduling rtkit|user|as-is]
        [--frames-via-inbox] [--figures PATH]
        [--soak BATCH,COUNT [--soak-ends N] [--soak-chats N]]

The application runs in its test mode with the fakes of the real-call test (tests/real_call), and
as many generic SIP accounts registered to kamailio as the highest step needs (an account takes at
most 32 calls at once). sipp places the calls through kamailio, PCMA, in steps of rising size;
each step holds its calls for --hold seconds. A step fails ("failed") on the first call sipp could
not complete; "underrun" when the application's send clock handed packets a whole frame (20 ms)
late at the 99th percentile (the caller would hear the agent's audio break up); "silent" when
any of its calls made more or fewer turns than its caller's sentences call for (the calls no
longer converse, or hear one sentence as two: the failing calls are listed with their turns);
"unheard" when the speech model missed windows: more than LEVEL_JUDGED_SHARE of the frames
judged on the level alone (the model's answer came too late for them) or any model window left
without an answer; "late" when the detector's decisions came more than DECISION_P99_MS after a
frame's arrival at the 99th percentile, or any more than DECISION_WORST_MS; "unsummarised" when
a call whose caller spoke got no after-call summary. A step that went wrong in several ways
names each. Every step runs, whatever the one before did (a step that did not hold says nothing of
a larger one), and the closing line names the steps that held in every way and, with their
faults, those that did not; the run stops early only when the application has ended.

Each call is judged on its own, against what its caller says within the hold: one caller turn
for each sentence that ended at least ENDPOINT_S before the hang-up, and at most one more for a
sentence that ended in those last seconds; one agent turn for the opening and one for each caller
turn (the answer to a sentence that ended less than ANSWER_S before the hang-up may be cut off).
So a step run alone, or after a step that went wrong, is judged as strictly as any other; a step
run alone is said to be so (nothing before it filled the caches and pools every call uses).
(The caller without sentences, --caller pcap, is judged on the agent's opening alone.)

The callers talk the whole call, as a phone does: sipp streams the caller's audio in a loop for
the whole hold, one RTP packet every 20 ms (its rtp_stream). The loop is three Romanian sentences
from espeak-ng with pauses between them (each sentence an utterance: the agent transcribes it,
answers and speaks, and the caller goes on with the next one as it would over a reply it does
not wait for), over a faint line noise; its voiced share (20 ms frames at or above -45 dBFS, the
speech detector's floor) is fixed by the file and printed with the figures. --caller voiced: a
caller who hardly pauses (four long sentences, 0.8 s pauses, about 73 % of the frames voiced: the
speech model runs nearly all the time; its 27.6 s loop is longer than the usual hold). --caller noisy: the talking caller over -35 dBFS of line
noise (the model judges every frame; a detector that fell back to the level alone would hear one
long utterance). --caller pcap plays sipp's g711a.pcap once instead (4.7 s of audio, then
nothing: the idle calls earlier figures were measured with; the application fills the silence
with 20 ms frames).

--compete runs a busy loop on each of the application's CPUs, at the same priority, for the
whole run: the loaded machine, where the application gets about half of its CPUs. Where the loops
run decides what the application's raised priorities can do against them: with the kernel's
autogroup on (Debian's default, as on a desktop) the scheduler first shares a CPU between
sessions, and only within a session by nice value. --compete=separate (the default) starts each
loop in a session of its own, as a desktop's other programs are; --compete=same starts them in the
application's own session (each in a process group of its own), where the nice values count. The
run says which, and whether autogroup is on.

Per step the application's detector decisions are reported too: the latency from a caller frame
reaching the session to the detector's decision on it (p50, p99 and worst, in ms, from the
histogram each call logs at its end, each quantile read inside its bucket as though the bucket's
decisions were spread evenly over it), the frames judged on the level alone because the speech
model had not answered in time, of those apart the frames judged so because the call's queue of
frames waiting for the model was full (the model had stopped answering the call), and the model
windows that got no answer. And the after-call summaries: asked for every call whose caller
spoke, once it ended, and stored or failed (with the failure's message).

The application runs on two CPUs of its own (the last two, or VORTELL_LOAD_APP_CPUS, e.g. "6,7";
"none" leaves it unpinned), kamailio, sipp, the fakes and this script on the others, so the figures
say what the application does with two cores while the peers cannot steal them. Machines with
fewer than four CPUs run everything unpinned.

--scheduling says what the application may ask of the scheduler. rtkit (the default): an
ordinary desktop user's rights, CAP_SYS_NICE dropped and RLIMIT_RTPRIO 0, with a RealtimeKit on a
private system bus (the tests' stand-in, tests/platform/rtkit, run with this script's rights) that
grants the media threads real time as a desktop's RealtimeKit does. user: the same rights without
RealtimeKit, so the media threads get no real-time priority (the worst case). as-is: the rights
this script runs with (root may take real time itself).

Per step, each figure over the step's measuring window unless it says otherwise. The window is
taken from the calls' own rows: it opens once the last call of the step is up and closes before
the first one's hold ends (WINDOW_MARGIN_S inside each), and the run prints where it lay.
- CPU: the application's CPU time as a share of one core; CPU/call: that over the step's calls.
- MB: the application's whole resident size with every call up, the larger of its samples at the
  window's start and end. +MB/call: how much that grew per call since the step before (its MB
  and calls), the first step's since the idle process (sampled once start-up is over and the
  speech detector's model loaded); none ("-") for a step no larger than the one before. No
  figure takes the idle size off: a build that loads something at start-up pays for it in MB at
  every step, one that loads it for its first calls in MB too and in the first step's +MB/call.
  A negative growth is memory given back.
- late p50/p99/max: the send lateness of its RTP packets against their 20 ms deadlines as the
  application measured it (from the one line each call logs when its media stops).
- media CPU, media wait: the media threads' CPU and the time they spent ready to run but waiting
  for a CPU (the scheduler's delay, the usual cause of a late send), each as a share of the
  window; the same two figures follow for every kind of thread.
- machine load average: /proc/loadavg (1, 5 and 15 minutes) read at the window's end, every call
  still up, so that its 1-minute figure is mostly the step's own.
A call the application ended before sipp hung up is listed with its end reason, so a step that
did not hold says whose limit it was.

--figures PATH also writes each step's figures as JSON, which side_by_side.py reads to compare
builds in interleaved pairs.

The fakes are made to hold far more than the application (a thread per connection, the kernel's
listen backlog), so the run stops on the application's own limits.

--frames-via-inbox starts the application with caller frames handed to each session through its
inbox with a wake-up per frame, as before the caller feed, to compare the CPU per call.

--soak BATCH,COUNT runs COUNT batches of BATCH calls one after another (each held --hold seconds)
and prints, after each batch once every call has ended, what finished calls may leave behind: the
idle resident size, threads, open descriptors (by kind), call rows, recordings and recordings
without a call row, the database and its write-ahead log, the log folder, files in the cache and
temp folders, and (with gdb) the heap malloc holds in use and SQLite's share of it (its page cache
follows the database up to its cache size). At the end malloc is asked to give its free memory
back, so the resident size that stays is what is in use. --soak-ends N adds, beside each batch, N
calls of each way a call goes wrong: the caller hangs up mid-sentence, its BYE is lost with the
RTP (the agent's longest call, set to 40 s, ends it), the 200 OK's ACK never comes, or the caller
cancels while it rings. --soak-chats N adds N chat tests per batch, a third of them hung up, a
third stopped as the window stops them and a third left to the longest call.
"""

import argparse
import array
import asyncio
import glob
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

import real_call as rc

BOUNDS_US = [50, 100, 200, 300, 500, 750, 1000, 2000, 5000, 10000, 20000, 40000]
CALLS_PER_ACCOUNT = 32
STEPS = [10, 25, 50, 100, 150, 200, 250, 300, 400, 500]
CLOCK_LINE = re.compile(r"ceasul de trimitere: (\d+) pachete, întârziere maximă (\d+) µs, histograma \[([\d,]+)\]")
HELD_LINE = re.compile(r"pachetele primite au așteptat decodarea cel mult (\d+) µs, histograma \[([\d,]+)\]")
# The bounds of the detector's decision histogram [ms]; a build from before they reached past
# 100 ms logs the first ten of them (11 buckets), and is read with those.
DECISION_BOUNDS_MS = [1, 2, 5, 10, 15, 20, 30, 40, 60, 100, 150, 200, 300, 500, 1000]
# Builds before the full queue was counted apart log no count of it (None).
DECISION_LINE = re.compile(r"detectorul a judecat (\d+) cadre, .*?cel mult (\d+) µs după sosire, histograma \[([\d,]+)\]; "
                           r"(\d+) judecate pe nivel fără model(?: \((\d+) cu coada plină\))?, (\d+) ferestre fără răspuns")
# A caller's sentence is a turn when it ended at least this long before the hang-up (the
# detector's end of speech and the transcription fit in it), and an agent's answer to it is
# expected when it ended at least ANSWER_S before (the answer's turn is stored as the reply starts
# to be spoken; the test fakes answer at once).
ENDPOINT_S = 1.5
ANSWER_S = 2.5
# What a step's detector must keep to, or the step's verdict says it did not: its decisions within
# these bounds of each frame's arrival (later, the caller's pauses and turn ends are heard late),
# and the speech model's answer in time for nearly every frame (a frame judged on the level alone
# is one the model did not hear: more than this share of them is a step the model could not hold).
# A model window that got no answer at all (the model failed on it) always counts.
DECISION_P99_MS = 60
DECISION_WORST_MS = 200
LEVEL_JUDGED_SHARE = 0.01
# Every call of a step is up from when the last one was answered until the first one's hold ends;
# the measuring window keeps this far inside both ends (the last call's set-up, the first BYE).
WINDOW_MARGIN_S = 1.0


def app_cpus():
    """The CPUs the application gets to itself, or None (unpinned)."""
    wanted = os.environ.get("VORTELL_LOAD_APP_CPUS", "")
    if wanted == "none":
        return None
    if wanted:
        return {int(c) for c in wanted.split(",")}
    cpus = sorted(os.sched_getaffinity(0))
    return set(cpus[-2:]) if len(cpus) >= 4 else None


def start_rtkit(work):
    """A private system bus with the tests' RealtimeKit on it, in a process group of its own, and
    DBUS_SYSTEM_BUS_ADDRESS pointing the application there. The group's leader, or None."""
    here = os.path.dirname(os.path.abspath(__file__))
    fake = os.path.join(here, "..", "..", "tests", "platform", "rtkit", "fake_rtkit.py")
    bus = os.path.join(work, "system-bus")
    conf = os.path.join(work, "system-bus.conf")
    with open(conf, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>custom</type><listen>unix:path={bus}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
""")
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={bus}")
    group = subprocess.Popen(
        ["bash", "-c", 'dbus-daemon --config-file="$1" --nofork --nopidfile & '
                       'for _ in $(seq 1 250); do [ -S "$3" ] && break; sleep 0.02; done; exec /usr/bin/python3 "$2"',
         "bash", conf, fake, bus], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        start_new_session=True)
    if group.stdout.readline().strip() != "ready":
        rc.end_group(group)
        return None
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = env["DBUS_SYSTEM_BUS_ADDRESS"]
    return group


def launcher(binary, work, cpus, scheduling):
    """A launcher starting the application on `cpus` (None: any) with the scheduling rights of
    `scheduling`; each tool execs the next, so the pid stays the one the measurements read."""
    prefix = []
    if scheduling != "as-is":
        # Out of the bounding set, a capability is gone for the program root execs too.
        prefix += ["prlimit", "--rtprio=0", "setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]
    if cpus:
        prefix += ["taskset", "-c", ",".join(map(str, sorted(cpus)))]
    path = os.path.join(work, "vortell-launcher")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec {' '.join(prefix)} '{binary}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


async def load_agent(bridge):
    """The real-call test's agent, kept on the line for the whole hold: it may not hang up and
    does not ask a silent caller whether they are still there (a pcap caller speaks only once)."""
    agent = await rc.make_agent(bridge)
    patch = {k: v for k, v in agent.items() if k not in ("id", "mode", "created_at", "updated_at")}
    patch["advanced"]["agent_can_hangup"] = False
    patch["advanced"]["inactivity_prompt"] = False
    return await bridge.ok("agent_update", {"id": agent["id"], "input": patch})


CALLER_SENTENCES = [
    ("Bună ziua, aș vrea o programare pentru mâine dimineață.", 2.0),
    ("Da, mâine la ora zece mi-ar fi foarte bine, vă mulțumesc.", 2.5),
    ("Mai am o întrebare despre prețul consultației de control.", 2.0),
]
# The caller who hardly pauses: each sentence its own utterance, 0.8 s between them.
VOICED_SENTENCES = [
    ("Bună ziua, aș vrea o programare pentru mâine dimineață, dacă se poate cât mai devreme.", 0.8),
    ("Da, mâine la ora zece mi-ar fi foarte bine, vă mulțumesc frumos pentru ajutor.", 0.8),
    ("Mai am o întrebare despre prețul consultației de control și despre analize.", 0.8),
    ("Aș vrea să știu și dacă trebuie să vin nemâncat sau pot să iau micul dejun.", 0.8),
]
VOICED_DB = -45.0  # the speech detector's loudness floor at the default sensitivity
LINE_NOISE_DB = -65.0
NOISY_LINE_DB = -35.0
# What each kind of caller says and over which line noise.
CALLERS = {
    "talking": (CALLER_SENTENCES, LINE_NOISE_DB),
    "voiced": (VOICED_SENTENCES, LINE_NOISE_DB),
    "noisy": (CALLER_SENTENCES, NOISY_LINE_DB),
}


def caller_audio(work, caller="talking"):
    """The caller's side of every call, looped for the whole hold: the sentences with the pause
    after each, over line noise, as headerless 8 kHz A-law (what sipp's rtp_stream sends as it
    is). (path, seconds, voiced share, when each
    sentence's speech ends in the loop [s])"""
    sentences, noise_db = CALLERS.get(caller, CALLERS["talking"])
    rate = 8000
    pcm = array.array("h")
    ends = []
    for i, (text, pause_s) in enumerate(sentences):
        wav = os.path.join(work, f"caller-{i}.wav")
        raw = os.path.join(work, f"caller-{i}.raw")
        rc.run(["espeak-ng", "-v", "ro", "-s", "150", "-w", wav, text])
        rc.run(["sox", wav, "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", raw, "norm", "-3"])
        with open(raw, "rb") as f:
            pcm.frombytes(f.read())
        ends.append(len(pcm) / rate)
        pcm.extend([0] * int(pause_s * rate))
    noise_raw = os.path.join(work, "line-noise.raw")
    rc.run(["sox", "-n", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", noise_raw,
            "synth", f"{len(pcm) / rate + 0.1:.2f}", "pinknoise", "vol", "0.1"])
    noise = array.array("h")
    with open(noise_raw, "rb") as f:
        noise.frombytes(f.read())
    noise_rms = (sum(x * x for x in noise) / max(len(noise), 1)) ** 0.5 or 1.0
    scale = 10 ** (noise_db / 20) * 32768 / noise_rms
    for i in range(len(pcm)):
        pcm[i] = max(-32768, min(32767, pcm[i] + round((noise[i] if i < len(noise) else 0) * scale)))
    frame = rate // 50
    frames = len(pcm) // frame
    floor = (10 ** (VOICED_DB / 20) * 32768) ** 2
    # Voiced: speech at or above the floor (on a noisy line, the noise alone is above it: the
    # share counted is that of the frames whose level the speech raised 6 dB over the noise).
    speech_floor = max(floor, (10 ** ((noise_db + 6) / 20) * 32768) ** 2)
    voiced = sum(1 for k in range(frames)
                 if sum(x * x for x in pcm[k * frame:(k + 1) * frame]) / frame >= speech_floor)
    linear = os.path.join(work, "caller.raw")
    with open(linear, "wb") as f:
        f.write(pcm.tobytes())
    alaw = os.path.join(work, "caller.al")
    rc.run(["sox", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", linear,
            "-t", "raw", "-e", "a-law", "-b", "8", alaw])
    return alaw, len(pcm) / rate, voiced / frames, ends


def expected_turns(ends, loop_s, hold_s):
    """What a caller whose sentences end at `ends` in a loop of `loop_s` seconds makes a call of
    `hold_s` seconds do: (fewest caller turns, most caller turns, agent answers expected for
    sure). None without sentences (the pcap caller, whose turns no file fixes)."""
    if not ends or loop_s <= 0:
        return None
    said = []
    k = 0
    while k * loop_s + ends[0] <= hold_s:
        said += [k * loop_s + e for e in ends if k * loop_s + e <= hold_s]
        k += 1
    sure = sum(1 for t in said if t + ENDPOINT_S <= hold_s)
    answered = sum(1 for t in said if t + ANSWER_S <= hold_s)
    return sure, len(said), answered


def misjudged_calls(by_call, expected):
    """The calls of `by_call` ({call: (caller turns, agent turns)}) whose turns do not fit what
    their caller said (`expected_turns`; None: only the agent's opening is asked for), each with
    what was wrong: sorted (call, turns, why)."""
    fewest, most, answered = expected or (0, float("inf"), 0)
    out = []
    for cid, (c, a) in sorted(by_call.items()):
        if expected is None:
            if a >= 1:
                continue
            why = "no opening"
        elif c < fewest:
            why = f"caller {c} of {fewest} sentences"
        elif c > most:
            why = f"caller {c} for {most} sentences"
        elif a < 1 + min(c, answered):
            why = f"agent {a}, want {1 + min(c, answered)} (the opening and an answer per caller turn)"
        elif a > 1 + c:
            why = f"agent {a} for {c} caller turns"
        else:
            continue
        out.append((cid, (c, a), why))
    return out


def step_faults(sipp_status, late_p99_us, quiet_calls, figures, summaries=None):
    """Every way a step went wrong, in the order its verdict names them: [(verdict, why)]; empty
    for a step that held. `late_p99_us`: the send clock's p99 (None: above its last bound);
    `quiet_calls`: `misjudged_calls`; `figures`: `decision_figures` (None: no detector line);
    `summaries`: (calls whose summary was asked for, summaries stored), or None."""
    faults = []
    if sipp_status:
        faults.append(("failed", f"sipp could not complete every call (exit status {sipp_status})"))
    if late_p99_us is None or late_p99_us > 20000:
        faults.append(("underrun", "the send clock's p99 was more than a frame (20 ms) late"))
    if quiet_calls:
        faults.append(("silent", f"{len(quiet_calls)} calls made more or fewer turns than their callers' sentences "
                                 f"call for"))
    if figures and figures["frames"]:
        frames, level, unanswered = figures["frames"], figures["level"], figures["unanswered"]
        if level > LEVEL_JUDGED_SHARE * frames or unanswered:
            full = f", {figures['full']:,} of them with the call's queue full" if figures["full"] else ""
            faults.append(("unheard", f"the speech model missed {level * 100 / frames:.1f} % of the frames ({level:,} "
                                      f"of {frames:,} judged on the level alone{full}; at most "
                                      f"{LEVEL_JUDGED_SHARE * 100:g} %) and {unanswered:,} model windows got no "
                                      f"answer"))
        if figures["p99_ms"] > DECISION_P99_MS or figures["worst_ms"] > DECISION_WORST_MS:
            faults.append(("late", f"detector decisions p99 {figures['p99_ms']:.0f} ms, worst "
                                   f"{figures['worst_ms']:,.0f} ms after a frame's arrival (at most "
                                   f"{DECISION_P99_MS} and {DECISION_WORST_MS} ms)"))
    if summaries and summaries[1] < summaries[0]:
        faults.append(("unsummarised", f"{summaries[0] - summaries[1]} of {summaries[0]} after-call summaries "
                                       f"were not stored"))
    return faults


def closing_line(steps, alone, stopped=None):
    """The run's last line from every step run, [(calls, faults)] in their order (`step_faults`:
    empty for a step that held): the steps that held and those that did not, each of these with
    what went wrong; `stopped`: why the run ended before its last step (None: it did not)."""
    held = [n for n, faults in steps if not faults]
    failed = [f"{n} calls {faults[0][0]}: " + "; ".join(why for _, why in faults) for n, faults in steps if faults]
    end = f"; the run stopped: {stopped}" if stopped else ""
    if not steps:
        return "load run: no step ran" + end
    if not failed:
        return (f"load run: {held[-1]} concurrent calls held, every call conversing"
                + (" (one step, run alone)" if alone else "") + end)
    if not held:
        return "load run: no step held: " + "; ".join(failed) + end
    return (f"load run: held at {', '.join(str(n) for n in held)} calls, every call conversing; not held: "
            + "; ".join(failed) + end)


def memory_figures(rss_kb, calls, before):
    """A step's resident memory: (MB, growth per call in MB since `before`), `before` being the
    (resident kB, calls) of the step run before it or of the idle process (0 calls)."""
    before_kb, before_calls = before
    added = calls - before_calls
    return rss_kb / 1024, ((rss_kb - before_kb) / 1024 / added if added > 0 else None)


def scenario_file(work, caller, audio):
    """The sipp scenario of one caller: the talking caller's stream, or sipp's pcap played once."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "uac_pcma.xml")) as f:
        text = f.read()
    if caller == "pcap":
        text = text.replace("[rtpstream_audio_port]", "[media_port]").replace(
            '<exec rtp_stream="CALLER_AUDIO,-1,8"/>', '<exec play_pcap_audio="/usr/share/sip-tester/g711a.pcap"/>')
    else:
        text = text.replace("CALLER_AUDIO", audio)
    path = os.path.join(work, f"uac-{caller}.xml")
    with open(path, "w") as f:
        f.write(text)
    return path


def proc_sample(pid):
    """(CPU seconds so far, resident kB) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return cpu, rss


def media_sample(pid):
    """(CPU seconds, seconds spent runnable but waiting for a CPU) of the calls' media threads,
    from the scheduler's per-thread figures; None when the kernel does not keep them."""
    cpu = wait = 0.0
    found = False
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as f:
                if not f.read().startswith("vortell-media"):
                    continue
            with open(os.path.join(task, "schedstat")) as f:
                run_ns, wait_ns = (int(v) for v in f.read().split()[:2])
        except (OSError, ValueError):
            continue
        found = True
        cpu += run_ns / 1e9
        wait += wait_ns / 1e9
    return (cpu, wait) if found else None


def thread_kind(name, nice, policy):
    """A thread's name with how it is scheduled: "vortell -5" (its nice value), "vortell-media rt"
    (a real-time policy). Threads of one name can differ (the runtime's workers and its blocking
    pool both keep the process's name): this tells them apart."""
    return f"{name} rt" if policy in (1, 2) else f"{name} {nice:+d}" if nice else name


def threads_sample(pid):
    """(CPU seconds, seconds runnable but waiting for a CPU) so far of the process's threads, by
    `thread_kind` (the scheduler's per-thread figures; the wait 0 when the kernel keeps none)."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "stat")) as f:
                text = f.read()
        except OSError:
            continue
        fields = text.rsplit(")", 1)[1].split()
        name = thread_kind(text[text.index("(") + 1:text.rindex(")")], int(fields[16]), int(fields[38]))
        wait = 0.0
        try:
            with open(os.path.join(task, "schedstat")) as f:
                wait = int(f.read().split()[1]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
        cpu, waited = out.get(name, (0.0, 0.0))
        out[name] = (cpu + (int(fields[11]) + int(fields[12])) / ticks, waited + wait)
    return out


RETRANS_LINE = re.compile(r"^\s*(INVITE|ACK|BYE|\d{3})\s+(-+>|<-+)\s+(\d+)\s+(\d+)")


def retransmissions(log_path):
    """What sipp counted as retransmitted in its final screen, by message: sipp's own INVITEs and
    BYEs sent again (no answer in time: 4 s, 500 ms) and the application's 200 OKs received again
    (it sent them again: our ACK was not taken within 500 ms). {"INVITE": n, "BYE": n, "200": n}"""
    try:
        with open(log_path, errors="replace") as f:
            text = f.read()
    except OSError:
        return {}
    block = text.rsplit("Messages  Retrans", 1)
    if len(block) < 2:
        return {}
    out = {}
    for line in block[1].splitlines()[1:]:
        m = RETRANS_LINE.match(line)
        if not m:
            if line.startswith("---"):
                break
            continue
        name = m.group(1)
        if name in ("INVITE", "BYE", "200"):
            out[name] = out.get(name, 0) + int(m.group(4))
    return out


def log_matches(home, pattern):
    """Every match of `pattern` in the application's logs so far, in order."""
    out = []
    for path in sorted(glob.glob(os.path.join(home, "state", "vortell", "logs", "*"))):
        with open(path, errors="replace") as f:
            out += list(pattern.finditer(f.read()))
    return out


# The frame clock's lines about its jobs and lanes (engine/live/frame_clock.h), by what they tell.
CLOCK_LINES = {
    "jobs ended": re.compile(r"motor: .*a ceasului cadrelor \(firul \d+\) .*; se oprește"),
    "back after losing their lane": re.compile(r"motor: .*a ceasului cadrelor \(firul \d+\) s-a întors după"),
    "named for keeping their lane late": re.compile(r"motor: .*ține firul în urmă de"),
    "model hand-overs told": re.compile(r"motor: .*„model” a ceasului cadrelor \(firul \d+\) nu s-a întors de"),
    "late lanes": re.compile(r"motor: ceasul cadrelor \(firul \d+\) întârzie cu"),
}


def clock_lines_by_kind(home):
    """How many of each of the frame clock's lines the application has logged so far."""
    return {kind: len(log_matches(home, pattern)) for kind, pattern in CLOCK_LINES.items()}


def numbers(text):
    return [int(n) for n in text.split(",")]


def clock_lines(home):
    """The send-clock lines logged so far, one (largest lateness µs, histogram) per call."""
    return [(int(m.group(2)), numbers(m.group(3))) for m in log_matches(home, CLOCK_LINE)]


def media_scheduling(home):
    """What the media threads got from the scheduler, as the application logged it."""
    return sorted({m.group(1) for m in log_matches(home, re.compile(r"(sip: firul media \d+ rulează[^\n]*)"))})


def percentile(hist, q):
    """The upper bound of the bucket holding the q-th quantile (None: above the last bound)."""
    n = sum(hist)
    if n == 0:
        return 0
    seen = 0
    for i, c in enumerate(hist):
        seen += c
        if seen >= q * n:
            return BOUNDS_US[i] if i < len(BOUNDS_US) else None
    return None


def fmt_us(v):
    return "over 40 ms" if v is None else f"under {v} µs"


def early_ends(home, since_ms):
    """Calls started since `since_ms` that the application ended itself (not the caller's hang-up):
    (id, status, end reason kind, detail or error)."""
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        rows = db.execute(
            "SELECT id, status, json_extract(end_reason, '$.kind'), "
            "COALESCE(json_extract(end_reason, '$.detail'), error, '') FROM calls "
            "WHERE started_at >= ? AND status != 'live' "
            "AND COALESCE(json_extract(end_reason, '$.kind'), '') != 'caller_hangup'", (since_ms,)).fetchall()
        db.close()
        return rows
    except sqlite3.Error as e:
        return [("-", "-", "-", f"the database could not be read: {e}")]


def turns_per_call(home, since_ms):
    """Caller and agent turns stored per call, for the calls started since `since_ms`: what the
    talking callers made the application do."""
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        calls = db.execute("SELECT count(*) FROM calls WHERE started_at >= ?", (since_ms,)).fetchone()[0]
        rows = dict(db.execute(
            "SELECT role, count(*) FROM call_turns WHERE call_id IN (SELECT id FROM calls WHERE started_at >= ?) "
            "GROUP BY role", (since_ms,)).fetchall())
        db.close()
        return {k: v / max(calls, 1) for k, v in rows.items()}
    except sqlite3.Error:
        return {}


def turns_by_call(home, since_ms):
    """{call id: (caller turns, agent turns)} for the calls started since `since_ms`."""
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        calls = [r[0] for r in db.execute("SELECT id FROM calls WHERE started_at >= ?", (since_ms,)).fetchall()]
        out = {c: [0, 0] for c in calls}
        for call_id, role, n in db.execute(
                "SELECT call_id, role, count(*) FROM call_turns WHERE call_id IN "
                "(SELECT id FROM calls WHERE started_at >= ?) GROUP BY call_id, role", (since_ms,)).fetchall():
            if call_id in out:
                out[call_id][0 if role == "caller" else 1] += n
        db.close()
        return {k: tuple(v) for k, v in out.items()}
    except sqlite3.Error:
        return {}


def held_lines(home):
    """The received packets' waits logged so far, one (largest µs, histogram) per call."""
    return [(int(m.group(1)), numbers(m.group(2))) for m in log_matches(home, HELD_LINE)]


def decision_lines(home):
    """The detector lines logged so far: (frames, worst µs, histogram, level-judged, unanswered,
    level-judged with the queue full or None when the build does not log it)."""
    return [(int(m.group(1)), int(m.group(2)), numbers(m.group(3)), int(m.group(4)), int(m.group(6)),
             None if m.group(5) is None else int(m.group(5)))
            for m in log_matches(home, DECISION_LINE)]


def merged_histogram(hists):
    """The calls' decision histograms summed, with the bounds they share: (histogram, bounds
    [ms]). A longer histogram (a build whose bounds reach further) is folded into the shorter's
    top bucket, so that every bucket keeps its meaning."""
    if not hists:
        return [], []
    n = min(len(h) for h in hists)
    merged = [0] * n
    for h in hists:
        for i, c in enumerate(h):
            merged[min(i, n - 1)] += c
    return merged, DECISION_BOUNDS_MS[:n - 1]


def quantile_ms(hist, bounds, q, worst_ms):
    """The q-th quantile [ms] of the decisions counted in `hist` (bucket i holds those from
    bounds[i-1] up to bounds[i]; the top bucket reaches to `worst_ms`), read as though a bucket's
    decisions were spread evenly between its ends; None without decisions."""
    n = sum(hist)
    if n == 0:
        return None
    rank = q * n
    seen = 0
    for i, c in enumerate(hist):
        if c and seen + c >= rank:
            hi = min(bounds[i] if i < len(bounds) else worst_ms, worst_ms)
            lo = min(bounds[i - 1] if i > 0 else 0, hi)
            return lo + (hi - lo) * (rank - seen) / c
        seen += c
    return worst_ms


def decision_figures(decisions):
    """A step's detector figures from its calls' lines (`decision_lines`): frames judged, p50, p99
    and worst latency from a frame's arrival [ms], frames judged on the level alone, of them those
    with the call's queue full (None when the build does not log it), and model windows without an
    answer; None without lines."""
    if not decisions:
        return None
    hist, bounds = merged_histogram([d[2] for d in decisions])
    worst_ms = max(d[1] for d in decisions) / 1000
    full = [d[5] for d in decisions]
    return {"frames": sum(d[0] for d in decisions), "p50_ms": quantile_ms(hist, bounds, 0.5, worst_ms),
            "p99_ms": quantile_ms(hist, bounds, 0.99, worst_ms), "worst_ms": worst_ms,
            "level": sum(d[3] for d in decisions), "full": None if None in full else sum(full),
            "unanswered": sum(d[4] for d in decisions)}


def competition_placement(where):
    """How `start_competition` places a loop: in a session of its own, or in this script's session
    (the application's: it runs in this script's session) in a process group of its own, so that
    each loop's group can be ended alone either way."""
    return {"start_new_session": True} if where == "separate" else {"process_group": 0}


def start_competition(cpus, where="separate"):
    """A busy loop on each of `cpus` (all CPUs when None), at this script's priority, placed as
    `where` says (competition_placement)."""
    procs = []
    for cpu in sorted(cpus) if cpus else range(os.cpu_count() or 1):
        procs.append(subprocess.Popen(["taskset", "-c", str(cpu), "sh", "-c", "while :; do :; done"],
                                      **competition_placement(where)))
    return procs


def autogroup():
    """Whether the kernel shares the CPUs between sessions first ("on", "off", or "unknown")."""
    try:
        with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
            return "on" if f.read().strip() == "1" else "off"
    except OSError:
        return "unknown"


def live_calls(home):
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        n = db.execute("SELECT count(*) FROM calls WHERE status = 'live'").fetchone()[0]
        db.close()
        return n
    except sqlite3.Error:
        return -1


def print_early_ends(rows, limit=20):
    if not rows:
        return
    kinds = {}
    for _, _, kind, _ in rows:
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"       {len(rows)} calls ended by the application: "
          + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])), flush=True)
    for call_id, status, kind, detail in rows[:limit]:
        print(f"         {call_id} {status} {kind}: {detail}", flush=True)


def step_calls_up(home, since_ms):
    """(calls of the step that are live, when the earliest of them started [epoch s] or None):
    the calls started since `since_ms`."""
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        live, first = db.execute("SELECT count(*), min(started_at) FROM calls WHERE started_at >= ? AND status = 'live'",
                                 (since_ms,)).fetchone()
        db.close()
        return live, None if first is None else first / 1000
    except sqlite3.Error:
        return 0, None


def measuring_window(first_start_s, all_up_s, hold_s, now_s):
    """When to measure a step [epoch s]: (start, end). Every call is up from the moment the last
    one came up (`all_up_s`) until the earliest one's hold ends (it started at `first_start_s`,
    and sipp holds a call `hold_s` from its answer, which comes after its start); the window keeps
    `WINDOW_MARGIN_S` inside both ends, and starts no earlier than `now_s`. None when no such
    window is left (a hold shorter than the ramp)."""
    start = max(all_up_s + WINDOW_MARGIN_S, now_s)
    end = first_start_s + hold_s - WINDOW_MARGIN_S
    return (start, end) if end - start >= 1.0 else None


def summaries_sample(home, since_ms):
    """({call id: summary stored} of the step's ended calls whose caller spoke, calls still
    live): the after-call summary is asked for every call with a caller turn once it ends."""
    path = os.path.join(home, "data", "vortell", "vortell.sqlite")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
        spoke = dict(db.execute(
            "SELECT id, summary IS NOT NULL FROM calls WHERE started_at >= ? AND status != 'live' AND EXISTS "
            "(SELECT 1 FROM call_turns t WHERE t.call_id = calls.id AND t.role = 'caller')", (since_ms,)).fetchall())
        live = db.execute("SELECT count(*) FROM calls WHERE started_at >= ? AND status = 'live'",
                          (since_ms,)).fetchone()[0]
        db.close()
        return spoke, live
    except sqlite3.Error:
        return {}, -1


# Start-up's line on the speech detector: its model loaded, or why not (a build that loads it for
# the first call logs it at once).
DETECTOR_LINE = re.compile(r"detectorul de vorbire: ")

SUMMARY_FAILED = re.compile(r"rezumat apel (\S+): ([^\n]*)")


async def settle_step(home, since_ms, n, seen_clock, limit_s=60.0):
    """Waits, at most `limit_s`, until every call of the step has ended, logged its figures (as
    many send-clock lines as the step has calls) and had its after-call summary stored or its
    failure logged. The summaries as (asked for, stored), and {failure message: calls}."""
    until = time.monotonic() + limit_s
    while True:
        spoke, live = summaries_sample(home, since_ms)
        failed = {}
        for m in log_matches(home, SUMMARY_FAILED):
            if m.group(1) in spoke:
                failed[m.group(2)] = failed.get(m.group(2), 0) + 1
        stored = sum(1 for v in spoke.values() if v)
        logged = len(clock_lines(home)) - seen_clock >= n
        if (live == 0 and logged and stored + sum(failed.values()) >= len(spoke)) or time.monotonic() > until:
            return (len(spoke), stored), failed
        await asyncio.sleep(0.2)


async def run_step(n, hold_s, kam_port, users_csv, work, app_pid, home, seen, scenario, seen_decisions=0,
                   started_ms=None):
    """One step of `n` calls held `hold_s`; its figures as a dict."""
    started_ms = started_ms or int(time.time() * 1000)
    rate = max(10, n // 4)
    ramp_s = n / rate
    log = open(os.path.join(work, f"sipp-{n}.log"), "w")
    sipp = subprocess.Popen(
        ["sipp", f"127.0.0.1:{kam_port}", "-sf", scenario, "-inf", users_csv, "-i", "127.0.0.1",
         "-p", str(rc.free_port()), "-mp", str(rc.free_port()), "-m", str(n), "-l", str(n), "-r", str(rate),
         "-d", str(int(hold_s * 1000)), "-timeout", f"{int(hold_s + ramp_s + 60)}s", "-nostdin",
         "-trace_err", "-error_file", os.path.join(work, f"sipp-{n}-errors.log")],
        stdout=log, stderr=subprocess.STDOUT, cwd=work)
    # Measure while every call is up: from the last call's answer to the first one's hang-up,
    # as the calls' rows say.
    until = time.monotonic() + ramp_s + 15
    live, first = 0, None
    while time.monotonic() < until and sipp.poll() is None:
        live, first = step_calls_up(home, started_ms)
        if live >= n:
            break
        await asyncio.sleep(0.1)
    all_up = time.time()
    window = measuring_window(first if first is not None else all_up, all_up, hold_s, time.time())
    if live < n or window is None:
        # Not every call came up (or no time is left with all of them up): the figures are of
        # the calls that did, over what is left of the hold, and say so.
        start = time.time()
        window = (start, max(start + 1.0, (first or start) + hold_s - WINDOW_MARGIN_S))
    await asyncio.sleep(max(0.0, window[0] - time.time()))
    cpu0, rss0 = proc_sample(app_pid)
    media0 = media_sample(app_pid)
    threads0 = threads_sample(app_pid)
    t0, wall0 = time.monotonic(), time.time()
    await asyncio.sleep(max(0.5, window[1] - time.time()))
    cpu1, rss1 = proc_sample(app_pid)
    media1 = media_sample(app_pid)
    threads1 = threads_sample(app_pid)
    load = load_average()
    live_at_end, _ = step_calls_up(home, started_ms)
    elapsed = time.monotonic() - t0
    print(f"       measured {wall0 - started_ms / 1000:.1f}-{wall0 + elapsed - started_ms / 1000:.1f} s into the "
          f"step, {min(live, live_at_end)} of {n} calls up all through", flush=True)
    shares = {name: ((threads1[name][0] - threads0.get(name, (0.0, 0.0))[0]) / elapsed,
                     (threads1[name][1] - threads0.get(name, (0.0, 0.0))[1]) / elapsed) for name in threads1}
    by_cpu = sorted(shares.items(), key=lambda kv: -kv[1][0])
    print("       CPU by thread: " + ", ".join(f"{name} {cpu * 100:.0f}%" for name, (cpu, _) in by_cpu[:8]
                                            if cpu >= 0.005), flush=True)
    by_wait = sorted(shares.items(), key=lambda kv: -kv[1][1])
    print("       waiting for a CPU by thread: " + (", ".join(
        f"{name} {wait * 100:.0f}%" for name, (_, wait) in by_wait[:8] if wait >= 0.005) or "none"), flush=True)
    cpu_share = (cpu1 - cpu0) / elapsed
    # The media threads' own CPU and their time waiting for a CPU, each as a share of the window.
    media = None
    if media0 and media1:
        media = ((media1[0] - media0[0]) / elapsed, (media1[1] - media0[1]) / elapsed)
    status = await asyncio.get_running_loop().run_in_executor(None, sipp.wait)
    log.close()
    retrans = retransmissions(os.path.join(work, f"sipp-{n}.log"))
    summaries, summary_failures = await settle_step(home, started_ms, n, seen)
    lines = clock_lines(home)[seen:]
    hist = [sum(h[i] for _, h in lines) for i in range(len(BOUNDS_US) + 1)]
    worst = max((w for w, _ in lines), default=0)
    decisions = decision_lines(home)[seen_decisions:]
    held = held_lines(home)[seen:seen + len(lines)]
    return {"status": status, "cpu": cpu_share, "rss": max(rss0, rss1), "hist": hist, "worst": worst,
            "seen": seen + len(lines), "media": media, "retrans": retrans, "decisions": decisions, "held": held,
            "summaries": summaries, "summary_failures": summary_failures, "threads": shares,
            "window_s": elapsed, "load": load}


def load_average():
    """The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it ("3.10 2.05 1.40")."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fd_kinds(pid):
    """The process's open descriptors by kind: {"socket": n, "pipe": n, "eventfd": n, "file": n, ...}."""
    out = {}
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:"):
            kind = "socket"
        elif target.startswith("pipe:"):
            kind = "pipe"
        elif target.startswith("anon_inode:"):
            kind = target[len("anon_inode:"):].strip("[]")
        else:
            kind = "file"
        out[kind] = out.get(kind, 0) + 1
    return out


def folder_sample(home):
    """What the application keeps on disk: call rows, recordings, recordings without a call row,
    the database and its write-ahead log, the log folder, and files in the cache and temp folders."""
    data = os.path.join(home, "data", "vortell")
    recordings = set(os.path.splitext(os.path.basename(p))[0]
                     for p in glob.glob(os.path.join(data, "recordings", "*")))
    rows = set()
    try:
        db = sqlite3.connect(f"file:{os.path.join(data, 'vortell.sqlite')}?mode=ro", uri=True, timeout=10)
        rows = set(r[0] for r in db.execute("SELECT id FROM calls"))
        db.close()
    except sqlite3.Error:
        pass

    def size(path):
        try:
            return os.path.getsize(path)
        except OSError:
            return 0
    logs = glob.glob(os.path.join(home, "state", "vortell", "logs", "*"))
    others = [p for d in ("cache", "tmp") for p in glob.glob(os.path.join(home, d, "**"), recursive=True)
              if os.path.isfile(p)]
    return {"rows": len(rows), "recordings": len(recordings), "orphans": len(recordings - rows),
            "db": size(os.path.join(data, "vortell.sqlite")), "wal": size(os.path.join(data, "vortell.sqlite-wal")),
            "logs": len(logs), "logs_bytes": sum(size(p) for p in logs), "other_files": len(others)}


def heap_in_use(pid, work):
    """(bytes malloc holds for the program in every arena and mmap, bytes of it SQLite's), from
    malloc_stats() and sqlite3_memory_used() called through gdb while the process is idle
    (malloc_stats prints to the application's standard error, which start_app keeps in
    vortell.stderr); (None, None) without gdb."""
    path = os.path.join(work, "vortell.stderr")
    if not shutil.which("gdb"):
        return None, None
    try:
        start = os.path.getsize(path)
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (void) malloc_stats()",
                              "-ex", "print (long long) sqlite3_memory_used()"],
                             capture_output=True, text=True, timeout=60).stdout
        with open(path, errors="replace") as f:
            f.seek(start)
            text = f.read()
    except (OSError, subprocess.SubprocessError):
        return None, None
    total = text.rsplit("Total (incl. mmap):", 1)
    m = re.search(r"in use bytes\s*=\s*(\d+)", total[-1]) if len(total) == 2 else None
    q = re.search(r"^\$1 = (\d+)", out, re.M)
    return (int(m.group(1)) if m else None), (int(q.group(1)) if q else None)


def threads_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


# The calls that end badly, run beside each soak batch with --soak-ends N (N of each per batch):
# the caller hangs up mid-sentence (the talking caller held 1.5 s), loses its BYE (the call held,
# then nothing: neither BYE nor RTP), never ACKs the 200 OK, or cancels while it rings.
BAD_ENDS = (("mid-sentence", None, 1.5), ("no BYE", "uac_nobye.xml", 3.0),
            ("no ACK", "uac_noack.xml", 0.0), ("CANCEL", "uac_cancel.xml", 0.0))


def bad_scenario(work, scenario, name):
    """The bad end's scenario with the caller's audio of `scenario` (the load caller's) in place."""
    with open(scenario) as f:
        audio = f.read().split('rtp_stream="', 1)[1].split(",", 1)[0]
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name)) as f:
        text = f.read().replace("CALLER_AUDIO", audio)
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    return path


async def chat_test(bridge, agent_id, end, n):
    """One chat test of the agent: a line written, the agent's answer awaited, then the test ended
    as the window ends it ("hangup": the owner hangs up; "stop": the window's test closed) or left
    to the agent's longest call ("left": the window went away). True when the agent answered."""
    started = await bridge.ok("test_chat_start", {"request": {"agent_id": agent_id, "draft": None,
                                                              "speak": False, "caller_number": None}})
    call_id, mark = started["call_id"], len(bridge.events)
    await bridge.ok("test_chat_send", {"session_id": started["session_id"], "text": f"Întrebarea {n}."})
    answered = False
    until = time.monotonic() + 60
    while time.monotonic() < until:
        if any(name == "call:turn" and (p or {}).get("call_id") == call_id and p["turn"]["role"] == "agent"
               for _, name, p in bridge.events[mark:]):
            answered = True
            break
        await asyncio.sleep(0.05)
    if end == "hangup":
        await bridge.call("call_hangup", {"call_id": call_id})
    elif end == "stop":
        await bridge.call("test_stop", {"session_id": started["session_id"]})
    return answered


async def chat_tests(bridge, agent_id, count):
    """`count` chat tests at once, their ends spread over hang-up, stop and left; (answered, count)."""
    ends = ("hangup", "stop", "left")
    done = await asyncio.gather(*(chat_test(bridge, agent_id, ends[k % 3], k) for k in range(count)),
                                return_exceptions=True)
    return sum(1 for d in done if d is True), count


def sipp_calls(kam_port, scenario, users_csv, work, n, hold_s, log_name):
    rate = max(10, n // 4)
    log = open(os.path.join(work, log_name), "w")
    proc = subprocess.Popen(
        ["sipp", f"127.0.0.1:{kam_port}", "-sf", scenario, "-inf", users_csv, "-i", "127.0.0.1",
         "-p", str(rc.free_port()), "-mp", str(rc.free_port()), "-m", str(n), "-l", str(n), "-r", str(rate),
         "-d", str(int(hold_s * 1000)), "-timeout", f"{int(hold_s + n / rate + 60)}s", "-recv_timeout", "20000",
         "-nostdin"],
        stdout=log, stderr=subprocess.STDOUT, cwd=work, start_new_session=True)
    return proc, log


async def run_soak(soak, hold_s, kam_port, users_csv, work, app_pid, home, idle_rss, scenario, bad_ends=0,
                   chats=0, bridge=None, agent_id=None):
    """Batches of calls one after another; after each, once every call has ended, the idle
    process (resident size, threads, descriptors by kind) and what it keeps on disk."""
    batch, count = soak
    print(f"soak: {count} batches of {batch} calls, each held {hold_s:.0f} s"
          + (f", beside each {bad_ends} calls of each bad end ({', '.join(b[0] for b in BAD_ENDS)})" if bad_ends else "")
          + (f", {chats} chat tests (hung up, stopped, left)" if chats else ""),
          flush=True)
    print(f"{'batch':>6} {'calls':>7} {'result':>8} {'idle MB':>8} {'KB/call':>8} {'threads':>8} {'fds':>5} "
          f"{'sockets':>8} {'rows':>6} {'recs':>6} {'orphans':>8} {'db KB':>7} {'wal KB':>7} {'logs':>5} "
          f"{'logs KB':>8} {'files':>6} {'heap MB':>8} {'sqlite':>7}  fds by kind", flush=True)
    sizes = []
    heaps = []  # malloc's bytes in use beyond SQLite's, after each batch (with gdb)
    loop = asyncio.get_running_loop()
    for i in range(1, count + 1):
        started_ms = int(time.time() * 1000)
        runs = [sipp_calls(kam_port, scenario, users_csv, work, batch, hold_s, f"soak-{i}.log")]
        for k, (_, file, bad_hold) in enumerate(BAD_ENDS if bad_ends else ()):
            path = bad_scenario(work, scenario, file) if file else scenario
            runs.append(sipp_calls(kam_port, path, users_csv, work, bad_ends, bad_hold, f"soak-{i}-bad{k}.log"))
        chatted = await chat_tests(bridge, agent_id, chats) if chats else None
        statuses = [await loop.run_in_executor(None, p.wait) for p, _ in runs]
        for _, log in runs:
            log.close()
        # Idle: every call of the batch finished (row closed, finalisation done), then a moment.
        for _ in range(1200 if bad_ends else 300):
            if live_calls(home) == 0:
                break
            await asyncio.sleep(0.1)
        await asyncio.sleep(3)
        _, rss = proc_sample(app_pid)
        sizes.append(rss)
        total = batch + bad_ends * len(BAD_ENDS) + chats
        per_call = (rss - sizes[0]) / (total * (i - 1)) if i > 1 else 0.0
        fds = fd_kinds(app_pid)
        disk = folder_sample(home)
        heap, sqlite_heap = heap_in_use(app_pid, work)
        if heap is not None and sqlite_heap is not None:
            heaps.append(heap - sqlite_heap)
        print(f"{i:>6} {total * i:>7} {'ok' if statuses[0] == 0 else 'failed':>8} {rss / 1024:>8.1f} {per_call:>8.1f} "
              f"{threads_count(app_pid):>8} {sum(fds.values()):>5} {fds.get('socket', 0):>8} {disk['rows']:>6} "
              f"{disk['recordings']:>6} {disk['orphans']:>8} {disk['db'] // 1024:>7} {disk['wal'] // 1024:>7} "
              f"{disk['logs']:>5} {disk['logs_bytes'] // 1024:>8} {disk['other_files']:>6} "
              f"{f'{heap / 1048576:.1f}' if heap is not None else '-':>8} "
              f"{f'{sqlite_heap / 1048576:.1f}' if sqlite_heap is not None else '-':>7}  "
              + " ".join(f"{k}={v}" for k, v in sorted(fds.items())), flush=True)
        if live_calls(home):
            print(f"       {live_calls(home)} calls still live", flush=True)
        if chatted and chatted[0] < chatted[1]:
            print(f"       {chatted[1] - chatted[0]} of {chatted[1]} chat tests got no answer", flush=True)
        print_early_ends(early_ends(home, started_ms), limit=5)
    if sizes and shutil.which("gdb"):
        # How much of the resident size is memory malloc holds free: given back, what stays is in use.
        subprocess.run(["gdb", "-p", str(app_pid), "-batch", "-nx", "-ex", "call (int) malloc_trim(0)"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        _, trimmed = proc_sample(app_pid)
        print(f"soak: idle resident {sizes[-1] / 1024:.1f} MB after the last batch, {trimmed / 1024:.1f} MB once malloc "
              f"gave its free memory back (malloc_trim)", flush=True)
    if len(heaps) >= 3:
        # From batch 2 on: the first fills the pools and caches every call uses.
        print(f"soak: heap in use beyond SQLite's {heaps[1] / 1048576:.1f} MB after batch 2, "
              f"{heaps[-1] / 1048576:.1f} MB after batch {len(heaps)} "
              f"({(heaps[-1] - heaps[1]) / 1024 / ((batch + bad_ends * len(BAD_ENDS) + chats) * (len(heaps) - 2)):.2f} "
              f"KB per call)", flush=True)
    half = len(sizes) // 2
    if half >= 2:
        per = batch + bad_ends * len(BAD_ENDS) + chats
        first = (sizes[half] - sizes[0]) / (per * half)
        second = (sizes[-1] - sizes[half]) / (per * (len(sizes) - 1 - half))
        print(f"soak: idle {idle_rss / 1024:.0f} MB before the calls; growth {first:.1f} KB/call over the first half, "
              f"{second:.1f} KB/call over the second half ({'levels off' if second <= max(2.0, first / 4) else 'still growing'})",
              flush=True)


async def main(binary, home, max_calls, hold_s, steps, soak=None, frames_via_inbox=False, caller="talking",
               scheduling="rtkit", compete=None, bad_ends=0, chats=0, figures_path=None):
    work = os.path.join(home, "load")
    os.makedirs(work)
    audio, loop_s, voiced, ends = caller_audio(work, caller)
    expected = expected_turns(ends if caller != "pcap" else [], loop_s, hold_s)
    scenario = scenario_file(work, caller, audio)
    procs = []
    broker = None
    cpus = app_cpus()
    if cpus:
        others = set(os.sched_getaffinity(0)) - cpus
        if others:
            os.sched_setaffinity(0, others)  # inherited by the fakes' threads, kamailio and sipp
    binary = launcher(binary, work, cpus, scheduling)
    if frames_via_inbox:
        os.environ["VORTELL_TEST_FRAMES_VIA_INBOX"] = "1"
    competition = []
    try:
        # Under load the application gives up requests whose answer it no longer needs (a reply
        # cut by the caller, a transcription a shutdown abandons): the fakes see a reset socket,
        # which is no fault of either side, and say nothing of it.
        rc.FakeServer.handle_error = lambda self, request, client_address: None
        fakes, base = rc.start_fakes()
        if scheduling == "rtkit":
            broker = start_rtkit(work)
            if broker is None:
                print("load run: the stand-in RealtimeKit did not start (dbus-daemon, python3-dbus, python3-gi; "
                      "--scheduling user runs without it)")
                return 1
            procs.append(broker)
        # One worker: several would pass a 180 and the 200 right behind it on in either order.
        kam, kam_port = await rc.start_kamailio(work, children=1)
        procs.append(kam)
        # Its standard output, where it also logs, is a file (start_app): a pipe left unread, or
        # read late by this script on the busy CPUs, would fill and block every thread that logs.
        app, url = await rc.start_app(binary, home, work, base)
        procs.append(app)
        if url is None or kam.poll() is not None:
            print("load run: the application or kamailio did not start")
            return 1
        bridge = rc.Bridge(url)
        await bridge.open()
        agent = await load_agent(bridge)
        if bad_ends or chats:
            # A call whose BYE is lost, or a chat test the window left, ends on the agent's longest
            # call, the only limit left; it outlasts the 32 s a 2xx waits for its ACK, so the call
            # whose ACK is lost ends on that wait.
            patch = {k: v for k, v in agent.items() if k not in ("id", "mode", "created_at", "updated_at")}
            patch["advanced"]["max_duration_s"] = 40
            agent = await bridge.ok("agent_update", {"id": agent["id"], "input": patch})
        accounts = -(-max_calls // CALLS_PER_ACCOUNT)
        users = []
        for i in range(accounts):
            user = f"40212000{i:03d}"
            if await rc.add_line(bridge, kam_port, os.path.join(home, "data", "vortell"), agent, user, f"+{user}",
                                 max_calls=CALLS_PER_ACCOUNT) is None:
                print(f"load run: account {user} did not register")
                return 1
            users.append(user)
        users_csv = os.path.join(work, "users.csv")
        with open(users_csv, "w") as f:
            f.write("SEQUENTIAL\n" + "".join(f"{u};\n" for u in users))
        # Idle once start-up is over: the speech detector's model loaded (or its failure told), as
        # every step finds it, whether the build loads it at start-up or for its first call.
        until = time.monotonic() + 120
        while not log_matches(home, DETECTOR_LINE) and time.monotonic() < until:
            await asyncio.sleep(0.2)
        await asyncio.sleep(1)
        _, idle_rss = proc_sample(app.pid)
        where = f"on CPUs {','.join(map(str, sorted(cpus)))}" if cpus else "unpinned"
        print(f"load run: {accounts} SIP accounts, application {where} ({os.cpu_count()} on the machine), idle "
              f"{idle_rss / 1024:.0f} MB resident, calls held {hold_s:.0f} s per step", flush=True)
        if caller == "pcap":
            print("load run: callers play sipp's g711a.pcap once (4.7 s of audio), then send nothing", flush=True)
        else:
            sentences, noise_db = CALLERS[caller]
            print(f"load run: callers ({caller}) talk the whole call: a {loop_s:.1f} s loop of {len(sentences)} sentences "
                  f"and pauses over {noise_db:.0f} dBFS of line noise, voiced share {voiced * 100:.0f} % (20 ms frames "
                  f"at or above {VOICED_DB:.0f} dBFS and 6 dB above the noise)", flush=True)
        if compete:
            competition = start_competition(cpus, compete)
            placed = ("each in a session of its own, as a desktop's other programs" if compete == "separate"
                      else "in the application's own session")
            print(f"load run: a busy loop on each of the application's CPUs ({len(competition)}) for the whole run, "
                  f"{placed} (--compete={compete}; the kernel's autogroup {autogroup()})", flush=True)
        print("load run: scheduling " + {
            "user": "as an ordinary user without real time (CAP_SYS_NICE dropped, RLIMIT_RTPRIO 0)",
            "rtkit": "as an ordinary user granted real time by RealtimeKit (CAP_SYS_NICE dropped, RLIMIT_RTPRIO 0)",
            "as-is": f"with this script's rights (uid {os.getuid()})"}[scheduling], flush=True)
        print(f"load run: machine load average at the start {load_average()}", flush=True)
        run_steps = [s for s in steps if s <= max_calls]
        alone = len(run_steps) == 1 and not soak
        if expected and not soak:
            print(f"load run: each call is judged against its caller: {expected[0]}-{expected[1]} caller turns in "
                  f"{hold_s:.0f} s, the agent's opening and an answer to each", flush=True)
        if alone:
            print(f"load run: the step of {run_steps[0]} calls runs alone (no smaller step before it)", flush=True)
        if soak:
            await run_soak(soak, hold_s, kam_port, users_csv, work, app.pid, home, idle_rss, scenario, bad_ends,
                           chats, bridge, agent["id"])
            await bridge.close()
            return 0
        print("load run: per step, over its measuring window: CPU the application's, as a share of one core "
              "(CPU/call: over its calls); MB its whole resident size with every call up (+MB/call: its growth per "
              "call since the step before, the first step's since the idle process, so that one also counts what "
              "a build loads for its first calls); late the send clock's lateness; media CPU and wait the media "
              "threads' CPU and time waiting for a CPU, as shares of the window. Every step runs, whatever the one "
              "before did.", flush=True)
        print(f"{'calls':>6} {'result':>12} {'CPU':>8} {'CPU/call':>9} {'MB':>7} {'+MB/call':>8} "
              f"{'late p50':>14} {'late p99':>14} {'late max':>10} {'media CPU':>10} {'media wait':>11}", flush=True)
        seen = 0
        seen_decisions = 0
        results = []  # (calls, faults) of every step run
        stopped = None
        memory_before = (idle_rss, 0)
        figures_out = []
        for n in run_steps:
            if app.poll() is not None:
                stopped = f"the application ended (status {app.returncode}) before the step of {n} calls"
                break
            left = live_calls(home)
            if left > 0:
                print(f"       {left} calls of earlier steps are still live as the step of {n} calls starts",
                      flush=True)
            step_started_ms = int(time.time() * 1000)
            clock_before = clock_lines_by_kind(home)
            step = await run_step(n, hold_s, kam_port, users_csv, work, app.pid, home, seen, scenario, seen_decisions,
                                  step_started_ms)
            seen = step["seen"]
            decisions, held_waits, hist, media, retrans = (step["decisions"], step["held"], step["hist"],
                                                           step["media"], step["retrans"])
            seen_decisions += len(decisions)
            p50, p99 = percentile(hist, 0.5), percentile(hist, 0.99)
            by_call = turns_by_call(home, step_started_ms)
            quiet_calls = misjudged_calls(by_call, expected)
            figures = decision_figures(decisions)
            faults = step_faults(step["status"], p99, quiet_calls, figures, step["summaries"])
            verdict = faults[0][0] if faults else "ok"
            rss = step["rss"]
            rss_mb, growth_mb = memory_figures(rss, n, memory_before)
            memory_before = (rss, n)
            growth_text = "-" if growth_mb is None else f"{growth_mb:.2f}"
            print(f"{n:>6} {verdict:>12} {step['cpu'] * 100:>7.0f}% "
                  f"{step['cpu'] * 100 / n:>8.2f}% {rss_mb:>7.0f} {growth_text:>8} "
                  f"{fmt_us(p50):>14} {fmt_us(p99):>14} {step['worst'] / 1000:>8.1f} ms "
                  f"{f'{media[0] * 100:.1f}%' if media else '-':>10} {f'{media[1] * 100:.2f}%' if media else '-':>11}",
                  flush=True)
            for word, why in faults:
                print(f"       {word}: {why}", flush=True)
            print_early_ends(early_ends(home, step_started_ms))
            clock_after = clock_lines_by_kind(home)
            clock = {kind: clock_after[kind] - clock_before[kind] for kind in CLOCK_LINES}
            print("       frame clock: " + ", ".join(f"{kind} {k}" for kind, k in clock.items()), flush=True)
            if n == steps[0]:
                for line in media_scheduling(home):
                    print(f"       {line}", flush=True)
            load = step["load"]
            turns = turns_per_call(home, step_started_ms)
            over_1ms = sum(hist[BOUNDS_US.index(1000) + 1:]) / max(sum(hist), 1)
            print(f"       sends later than 1 ms: {over_1ms * 100:.2f} %; "
                  f"turns per call: caller {turns.get('caller', 0):.1f}, agent {turns.get('agent', 0):.1f}; "
                  f"SIP sent again: our 200 OK {retrans.get('200', 0)}, sipp's BYE {retrans.get('BYE', 0)}, "
                  f"sipp's INVITE {retrans.get('INVITE', 0)}; machine load average {load} (at the window's end)",
                  flush=True)
            callers = sorted(c for c, _ in by_call.values())
            agents = sorted(a for _, a in by_call.values())
            if by_call:
                print(f"       turns per call: caller min {callers[0]} median {callers[len(callers) // 2]} max "
                      f"{callers[-1]}, agent min {agents[0]} median {agents[len(agents) // 2]} max {agents[-1]}"
                      + (f"; the caller's sentences call for caller {expected[0]}-{expected[1]}" if expected else ""),
                      flush=True)
            if figures:
                full = figures["full"]
                full_text = (f" ({full:,} of them with the call's queue full)" if full is not None
                             else " (the queue full not logged by this build)")
                print(f"       detector decisions: {figures['frames']:,} frames, from arrival p50 "
                      f"{figures['p50_ms']:.1f} ms, p99 {figures['p99_ms']:.1f} ms, worst {figures['worst_ms']:.1f} ms; "
                      f"judged on the level without the model {figures['level']:,}{full_text}; model windows "
                      f"without an answer {figures['unanswered']:,}", flush=True)
            if held_waits:
                hh = [sum(h[i] for _, h in held_waits) for i in range(len(BOUNDS_US) + 1)]
                print(f"       received packets waited for decoding: p50 {fmt_us(percentile(hh, 0.5))}, p99 "
                      f"{fmt_us(percentile(hh, 0.99))}, worst {max(w for w, _ in held_waits) / 1000:.1f} ms "
                      f"(arrival to decision is at most this plus the detector's figure)", flush=True)
            asked, stored = step["summaries"]
            print(f"       after-call summaries: {stored} stored of {asked} asked for"
                  + "".join(f"; {k} calls: {msg}" for msg, k in sorted(step["summary_failures"].items(),
                                                                       key=lambda kv: -kv[1])[:3]), flush=True)
            if quiet_calls:
                print(f"       {len(quiet_calls)} calls made more or fewer turns than their callers' sentences call "
                      f"for:", flush=True)
                for cid, (c, a), why in quiet_calls[:20]:
                    print(f"         {cid}: caller {c}, agent {a}: {why}", flush=True)
            figures_out.append({
                "calls": n, "verdict": verdict, "faults": faults, "cpu": step["cpu"], "cpu_per_call": step["cpu"] / n,
                "rss_mb": rss_mb, "mb_growth_per_call": growth_mb, "window_s": step["window_s"],
                "threads": step["threads"], "late_p99_us": p99, "late_max_us": step["worst"],
                "decisions": figures, "retrans": retrans, "clock": clock,
                "caller_turns": [callers[0], callers[len(callers) // 2]] if callers else [],
                "agent_turns": [agents[0], agents[len(agents) // 2]] if agents else [],
                "summaries": [asked, stored], "load": load})
            if faults and step["status"]:
                for name in (f"sipp-{n}-errors.log", f"sipp-{n}.log"):
                    path = os.path.join(work, name)
                    if os.path.exists(path):
                        print(f"==== {name}\n{open(path, errors='replace').read()[:3000]}")
            results.append((n, faults))
            await asyncio.sleep(3)
        print(closing_line(results, alone, stopped), flush=True)
        if figures_path:
            with open(figures_path, "w") as f:
                json.dump({"idle_mb": idle_rss / 1024, "caller": caller, "compete": compete, "steps": figures_out,
                           "held": [n for n, faults in results if not faults], "stopped": stopped}, f, indent=1)
        await bridge.close()
        return 0
    finally:
        for p in competition:
            rc.end_group(p)
        for p in procs:
            if p is kam or p is broker:
                rc.end_group(p)  # kamailio's workers outlive its main process
            elif p.poll() is None:
                p.terminate()
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("home")
    parser.add_argument("--max", type=int, default=int(os.environ.get("VORTELL_LOAD_MAX", "300")))
    parser.add_argument("--hold", type=float, default=float(os.environ.get("VORTELL_LOAD_HOLD", "20")))
    parser.add_argument("--steps", type=lambda v: [int(n) for n in v.split(",")], default=STEPS,
                        help="the steps to run instead of the usual rising ones, e.g. 200 or 100,200")
    parser.add_argument("--caller", choices=("talking", "voiced", "noisy", "pcap"),
                        default=os.environ.get("VORTELL_LOAD_CALLER", "talking"),
                        help="talking: the caller's audio loops for the whole hold; voiced: a caller who hardly "
                             "pauses; noisy: the talking caller over -35 dBFS of noise; pcap: sipp's g711a.pcap once")
    parser.add_argument("--compete", nargs="?", const="separate", default=None, choices=("separate", "same"),
                        help="a busy loop on each of the application's CPUs (the loaded machine); separate (the "
                             "default): each in a session of its own, as other programs; same: in the application's "
                             "session")
    parser.add_argument("--scheduling", choices=("user", "rtkit", "as-is"),
                        default=os.environ.get("VORTELL_LOAD_SCHEDULING", "rtkit"),
                        help="user: no CAP_SYS_NICE, no real time; rtkit: no CAP_SYS_NICE, real time from RealtimeKit; "
                             "as-is: this script's own rights")
    parser.add_argument("--figures", metavar="PATH", default=None,
                        help="also write each step's figures to PATH as JSON (side_by_side.py reads them)")
    parser.add_argument("--frames-via-inbox", action="store_true",
                        help="caller frames through each session's inbox, a wake-up per frame (for comparison)")
    parser.add_argument("--soak", type=lambda v: tuple(int(n) for n in v.split(",")), default=None,
                        help="BATCH,COUNT: batches of calls one after another, idle memory after each")
    parser.add_argument("--soak-chats", type=int, default=0,
                        help="with --soak: N chat tests beside each batch (hung up, stopped, or left to the longest call)")
    parser.add_argument("--soak-ends", type=int, default=0,
                        help="with --soak: N calls of each bad end (mid-sentence hang-up, lost BYE, lost ACK, CANCEL) "
                             "beside each batch")
    a = parser.parse_args()
    max_calls = max(a.max, max(a.steps)) if a.steps != STEPS else a.max
    if a.soak:
        # The bad ends' calls spread over the accounts too: one account more for their share.
        max_calls = max(max_calls, a.soak[0] + (4 * a.soak_ends + CALLS_PER_ACCOUNT if a.soak_ends else 0))
    sys.exit(asyncio.run(main(a.binary, a.home, max_calls, a.hold, a.steps, a.soak, a.frames_via_inbox, a.caller,
                                 a.scheduling, a.compete, a.soak_ends, a.soak_chats, a.figures)))
