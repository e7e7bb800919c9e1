#!/usr/bin/python3
"""The command bridge under fuzz: mutated messages over every command of the front end's API, from
several connections, against the real application in its test mode.

  bench/bridge_fuzz.py <vortell binary> [--seed N] [--count N] [--connections N] [--skip CMD,...]
                                       [--answer-within S] [--idle S] [--out FILE]

Run it in a private network namespace with only loopback (`inwt NAME -n '...'`): commands that
reach out (provider tests, downloads, the tunnel's program) then fail at once instead of touching
the world.

What it does:
  - starts the application over throw-away XDG folders with its test transport on, as the
    end-to-end scripts do, and a scratch folder inside them that every file path of a message
    points into (paths outside are never generated);
  - reads the command names and their argument names from ui/src/bridge/api.ts (every `c(...)`
    operation), so a command added to the front end is fuzzed without a change here;
  - refuses, itself, the commands that would open programs or write outside the scratch folder
    (LOCAL below) and sends `confirm_command: false` to the tool-server commands, so no stdio
    server is ever started;
  - sends `--count` messages over `--connections` connections, each a well-formed command with
    plausible, random or wrongly typed arguments, or one mutated as a hostile page would: cut off,
    lone surrogates, numbers out of range, deep nesting, repeated keys, wrong types, large (up to 2 MB) and over-size;
    one connection also sends tunnel_start and tunnel_stop 5 ms apart now and then;
  - expects an answer under the message's id for every message whose id it can tell the bridge
    could read, within `--answer-within` seconds (a hang otherwise);
  - reports crashes (the process ended or a sanitizer spoke), hangs by command, answers under
    `id: null` that should have had an id, and the resident size before, after and when idle
    (`--idle` seconds after the last answer), with the data folder's size.

The seed makes the message stream repeatable (not the timing). Exit status 1 on a crash or a hang.
"""
import argparse
import asyncio
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
API = os.path.join(HERE, "..", "ui", "src", "bridge", "api.ts")

# Commands that would open a program or a browser, or replace the running binary: never sent.
LOCAL = {"update_install", "chatgpt_login_start"}
MAX_MESSAGE = 4 << 20
IN_FLIGHT = 8          # unanswered messages per connection
UNANSWERED_NOTE = 30   # how many unanswered messages the report names


def api_commands(path=API):
    """[(name, [argument names])] of every `c<...>('name', {...})` operation of api.ts."""
    text = open(path, encoding="utf-8").read()
    out = {}
    for m in re.finditer(r"\bc(?:<[^(]*?>)?\('([a-z][a-z0-9_]+)'", text):
        name = m.group(1)
        rest = text[m.end():]
        keys = []
        am = re.match(r"\s*,\s*\{", rest)
        if am:
            i, depth, start = am.end(), 1, am.end()
            while i < len(rest) and depth:
                depth += {"{": 1, "}": -1}.get(rest[i], 0)
                i += 1
            body = rest[start:i - 1]
            # Members at the object's own level: `key`, `key: value`.
            level, token = 0, ""
            parts = []
            for ch in body:
                if ch in "{([":
                    level += 1
                elif ch in "})]":
                    level -= 1
                if ch == "," and level == 0:
                    parts.append(token)
                    token = ""
                else:
                    token += ch
            parts.append(token)
            for p in parts:
                km = re.match(r"\s*([a-z_][a-z0-9_]*)\s*(?::|$)", p)
                if km:
                    keys.append(km.group(1))
        out.setdefault(name, keys)
    return sorted(out.items())


class Values:
    """Argument values: plausible for the argument's name, random, or of a wrong type."""

    def __init__(self, rng, scratch):
        self.rng = rng
        self.scratch = scratch
        self.ids = ["x", "00000000", "ag_1"]  # ids seen in answers, reused as arguments

    def remember(self, value, depth=0):
        if depth > 4 or len(self.ids) > 2000:
            return
        if isinstance(value, dict):
            for k, v in value.items():
                if k.endswith("id") and isinstance(v, str) and len(v) < 80:
                    self.ids.append(v)
                self.remember(v, depth + 1)
        elif isinstance(value, list):
            for v in value[:20]:
                self.remember(v, depth + 1)

    def path(self):
        r = self.rng
        name = r.choice(["a.pdf", "b.docx", "c.txt", "d.csv", "e.md", "f.vortell", "g", "sub/h.txt", "i.wav",
                         "j.gguf", "k.bin", "..", "x" * 300, "ă ș.txt"])
        return os.path.join(self.scratch, name)

    def text(self):
        r = self.rng
        return r.choice(["", " ", "Ana", "ro", "en", "it", "es", "active", "paused", "recent", "all", "merge",
                         "replace", "local", "cloud", "stt", "llm", "tts", "\u0000", "\ud83d\ude00", "<script>",
                         "'; DROP TABLE agents; --", "http://127.0.0.1:9/x", "https://example.invalid/",
                         "+40722123456", "0722 123 456", "a" * r.choice([1, 100, 5000]), "%s%n", "${x}",
                         "../../etc/passwd"])

    def scalar(self):
        r = self.rng
        return r.choice([None, True, False, 0, -1, 1, 2 ** 31, 2 ** 63 - 1, -(2 ** 63), 2 ** 64 + 1, 0.5, 1e308,
                         -1e-308, self.text(), r.choice(self.ids)])

    def random(self, depth=0):
        r = self.rng
        k = r.random()
        if depth > 3 or k < 0.5:
            return self.scalar()
        if k < 0.75:
            return [self.random(depth + 1) for _ in range(r.randint(0, 4))]
        return {r.choice(["id", "name", "kind", "mode", "enabled", "patch", "input", "x", "url", "path", "text"]):
                self.random(depth + 1) for _ in range(r.randint(0, 5))}

    def plausible(self, key):
        r = self.rng
        if key in ("path",):
            return self.path()
        if key in ("paths",):
            return [self.path() for _ in range(r.randint(0, 3))]
        if key == "confirm_command":
            return False
        if key in ("ids", "nodes"):
            return [r.choice(self.ids) for _ in range(r.randint(0, 3))]
        if key == "id" or key.endswith("_id"):
            return r.choice(self.ids + [None])
        if key in ("url",):
            return r.choice(["http://127.0.0.1:9/", "https://localhost/", "ftp://x", "", "http://[::1]:1/p"])
        if key in ("page", "page_size", "limit", "run", "at_ms", "tz_offset_min", "day_start_ms", "month_start_ms",
                   "speed"):
            return r.choice([0, 1, 50, -1, 10 ** 12, 1.5, None])
        if key in ("manual", "system", "speak"):
            return r.choice([True, False])
        if key in ("filter", "patch", "input", "options", "request", "selection", "query", "period", "stage",
                   "route", "rules", "agent", "detail", "draft", "engine"):
            return self.random(1) if r.random() < 0.6 else {}
        return self.text()

    def args(self, keys):
        r = self.rng
        style = r.random()
        if style < 0.6:
            a = {k: self.plausible(k) for k in keys}
        elif style < 0.8:
            a = {k: self.random() for k in keys}
        elif style < 0.9:
            a = {k: self.plausible(k) for k in keys if r.random() < 0.5}
        else:
            a = self.random(1)
        if isinstance(a, dict) and "confirm_command" in a:
            a["confirm_command"] = False
        return a


def deep(levels, open_="[", close="]"):
    return open_ * levels + close * levels


def mutate(rng, message_id, cmd, args):
    """(text, expect): the message's text and whether an answer under its id is owed.

    The id is always the first member, so a mutation that leaves it whole leaves it readable."""
    head = '{"id": %d, "cmd": %s' % (message_id, json.dumps(cmd))
    body = json.dumps(args)
    whole = head + ', "args": ' + body + "}"
    k = rng.random()
    if k < 0.55:
        return whole, True
    if k < 0.62:  # cut off anywhere after the id's own member
        cut = rng.randint(len('{"id": %d,' % message_id), len(whole) - 1)
        return whole[:cut], True
    if k < 0.67:  # cut inside the id: no answer is owed
        return whole[:rng.randint(0, len('{"id": %d' % message_id) - 1)], False
    if k < 0.72:  # a lone surrogate in a string
        return head + ', "args": {"x": "\\ud8%02x"}}' % rng.randint(0, 0xff), True
    if k < 0.76:  # a number out of range
        return head + ', "args": {"n": %s}}' % rng.choice(["1e400", "-1e400", "1" + "0" * 400, "1e-400"]), True
    if k < 0.80:  # nesting past the reader's limit, in args or before the id
        n = rng.choice([129, 1000, 100000])
        if rng.random() < 0.5:
            return head + ', "args": ' + deep(n) + "}", True
        return '{"args": ' + deep(n, '{"a":', "}")[:-n] + "1" + "}" * n + ', "id": %d, "cmd": %s}' % (
            message_id, json.dumps(cmd)), True
    if k < 0.84:  # wrong types
        return '{"id": %d, "cmd": %s, "args": %s}' % (message_id, rng.choice(["1", "null", "[]", '"x"', "{}"]),
                                                      rng.choice(["1", '"x"', "[]", "null", "true"])), True
    if k < 0.87:  # repeated keys: the last counts
        return '{"id": 1, "cmd": "x", "id": %d, "cmd": %s, "args": %s}' % (message_id, json.dumps(cmd), body), True
    if k < 0.90:  # text after the object, a trailing comma, a bare word
        return rng.choice([whole + " x", whole[:-1] + ",}", head + ', "args": nope}']), True
    if k < 0.93:  # no command
        return '{"id": %d, "args": %s}' % (message_id, body), True
    if k < 0.935:  # large but within the limit: a long text or a long array where an argument goes
        big = rng.choice(['"%s"' % ("ă" * rng.randint(1, 1 << 20)),
                          "[" + ",".join(["1.5"] * rng.randint(1, 1 << 18)) + "]",
                          "[" + ",".join(['{"a":"b"}'] * rng.randint(1, 1 << 16)) + "]"])
        key = rng.choice(list(args) or ["content"]) if isinstance(args, dict) else "content"
        return head + ', "args": {"%s": %s}}' % (key, big), True
    if k < 0.94:  # over the message limit (rare: it costs the transport 4 MB)
        pad = "a" * (MAX_MESSAGE + rng.randint(1, 1 << 16))
        return head + ', "args": {"content": "%s"}}' % pad, True
    if k < 0.97:  # an unknown command or another case
        return '{"id": %d, "cmd": %s, "args": {}}' % (message_id, json.dumps(
            rng.choice([cmd.upper(), cmd + "x", "x", "a" * 27, ""]))), True
    return rng.choice(["", "[]", "null", "7", '"str"', "{}", "{"]), False


class Run:
    def __init__(self, opts, commands):
        self.opts = opts
        self.commands = commands
        self.sent = 0
        self.answered = 0
        self.by_null = 0
        self.unowed = 0     # messages sent without an id the bridge could read
        self.hangs = {}
        self.pending = {}   # id -> (cmd, sent at, text head)
        self.answers = {}   # kind -> count
        self.next_id = 0
        self.crashed = None
        self.cut_by_crash = []  # commands in flight when the process died
        self.per_command = {}

    def new_id(self):
        self.next_id += 1
        return self.next_id


def rss_kb(pid, field="VmRSS"):
    """A figure of /proc/PID/status in kB: VmRSS (resident), RssAnon (of it, the heap and stacks),
    RssFile (mapped files: the binary, ICU's data, the database when mapped)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def allocator(pid, stderr_path):
    """glibc's own figures of the idle process, read through gdb: malloc_stats() (printed on the
    process's standard error) tells memory in use from memory held; then malloc_trim(0) gives back
    what it can and the resident size shows how much of the growth was freed memory kept."""
    with open(stderr_path, "rb") as f:
        f.seek(0, os.SEEK_END)
        start = f.tell()
    gdb = ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "call (void) malloc_stats()",
           "-ex", "call (int) malloc_trim(0)", "-ex", "detach"]
    done = subprocess.run(gdb, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    time.sleep(1)
    with open(stderr_path, "rb") as f:
        f.seek(start)
        stats = f.read().decode(errors="replace").splitlines()
    arenas = sum(1 for line in stats if line.startswith("Arena "))
    total = [line.strip() for line in stats if line.startswith(("Total (incl. mmap)", "system bytes", "in use bytes",
                                                                 "max mmap"))][-4:]
    return {"malloc_arenas": arenas, "malloc_totals": total, "rss_after_trim_kb": rss_kb(pid),
            "rss_anon_after_trim_kb": rss_kb(pid, "RssAnon"),
            "gdb_status": done.returncode}


def folder_bytes(path):
    total = 0
    for d, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(d, f)).st_size
            except OSError:
                pass
    return total


async def connection(run, url, rng, values, share, tunnel, proc):
    page = re.match(r"(http://[^/]+)/", url).group(1)
    token = url.split("token=")[1]
    async with websockets.connect(f"ws://{page[7:]}/bridge?token={token}", origin=page, max_size=None,
                                  max_queue=None, ping_interval=None, close_timeout=5) as ws:
        mine = {}
        slot = asyncio.Semaphore(IN_FLIGHT)

        async def reader():
            async for raw in ws:
                m = json.loads(raw)
                if "event" in m:
                    continue
                run.answered += 1
                mid = m.get("id")
                kind = "ok" if m.get("ok") else ("refused" if isinstance(m.get("error"), str) else "error")
                run.answers[kind] = run.answers.get(kind, 0) + 1
                if m.get("ok"):
                    values.remember(m.get("result"))
                if mid is None:
                    run.by_null += 1
                    continue
                if mid in mine:
                    del mine[mid]
                    run.pending.pop(mid, None)
                    slot.release()

        task = asyncio.create_task(reader())
        try:
            while run.sent < run.opts.count and run.crashed is None:
                await slot.acquire()
                if run.sent >= run.opts.count:
                    slot.release()
                    break
                if tunnel and rng.random() < 0.02:
                    for cmd in ("tunnel_start", "tunnel_stop"):
                        run.per_command[cmd] = run.per_command.get(cmd, 0) + 1
                        mid = run.new_id()
                        mine[mid] = True
                        run.pending[mid] = (cmd, time.monotonic(), cmd)
                        run.sent += 1
                        await ws.send(json.dumps({"id": mid, "cmd": cmd, "args": {}}))
                        if cmd == "tunnel_start":
                            await asyncio.sleep(0.005)
                    # The semaphore counts messages: one more was taken than acquired.
                    await slot.acquire()
                    continue
                cmd, keys = rng.choice(share)
                mid = run.new_id()
                text, expect = mutate(rng, mid, cmd, values.args(keys))
                run.per_command[cmd] = run.per_command.get(cmd, 0) + 1
                run.sent += 1
                if expect:
                    mine[mid] = True
                    run.pending[mid] = (cmd, time.monotonic(), text[:120])
                else:
                    run.unowed += 1
                    slot.release()
                await ws.send(text)
                if proc.poll() is not None:
                    break
            # The rest of this connection's answers.
            deadline = time.monotonic() + run.opts.answer_within
            while mine and time.monotonic() < deadline and proc.poll() is None:
                await asyncio.sleep(0.05)
        finally:
            task.cancel()


async def watch(run, proc, stderr_path):
    """Crashes and hangs while the connections run."""
    seen, carry = 0, b""
    while True:
        await asyncio.sleep(0.5)
        if proc.poll() is not None:
            run.crashed = f"the process ended with status {proc.returncode}"
            return
        try:
            with open(stderr_path, "rb") as f:
                f.seek(seen)
                fresh = f.read()
            seen += len(fresh)
            text = (carry + fresh).decode(errors="replace")
            carry = fresh[-200:]
            if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
                run.crashed = "a sanitizer report (see the application's output)"
                return
        except OSError:
            pass
        now = time.monotonic()
        for mid, (cmd, at, head) in list(run.pending.items()):
            if now - at > run.opts.answer_within:
                run.hangs.setdefault(cmd, []).append(head)
                run.pending.pop(mid, None)


async def fuzz(run, url, proc, root, stderr_path):
    rng = random.Random(run.opts.seed)
    scratch = os.path.join(root, "scratch")
    os.makedirs(os.path.join(scratch, "sub"), exist_ok=True)
    for name, data in (("c.txt", b"Program: luni-vineri 9-17.\n"), ("d.csv", b"a,b\n1,2\n"), ("e.md", b"# T\n\nx\n"),
                       ("a.pdf", b"%PDF-1.4 not really"), ("i.wav", b"RIFF0000WAVE")):
        open(os.path.join(scratch, name), "wb").write(data)
    values = Values(rng, scratch)
    skip = set(run.opts.skip.split(",")) if run.opts.skip else set()
    only = set(run.opts.only.split(",")) if run.opts.only else None
    share = [(c, k) for c, k in run.commands if c not in LOCAL and c not in skip and (only is None or c in only)]
    tunnel = "tunnel_start" not in skip and (only is None or "tunnel_start" in only)
    watcher = asyncio.create_task(watch(run, proc, stderr_path))
    conns = [connection(run, url, random.Random(rng.random()), values, share, tunnel and i == 0, proc)
             for i in range(run.opts.connections)]
    results = await asyncio.gather(*conns, return_exceptions=True)
    await asyncio.sleep(1)
    watcher.cancel()
    for r in results:
        if isinstance(r, Exception) and run.crashed is None and proc.poll() is not None:
            run.crashed = f"the process ended with status {proc.returncode}"
        elif isinstance(r, Exception):
            print(f"a connection ended: {r!r}")
    if run.crashed is None:
        for mid, (cmd, at, head) in run.pending.items():
            run.hangs.setdefault(cmd, []).append(head)
    else:
        run.cut_by_crash = sorted({cmd for cmd, _, _ in run.pending.values()})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binary")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=20000)
    p.add_argument("--connections", type=int, default=4)
    p.add_argument("--skip", default="", help="commands not to send, comma-separated")
    p.add_argument("--only", default="", help="send only these commands, comma-separated")
    p.add_argument("--answer-within", type=float, default=60.0, help="seconds before an unanswered message is a hang")
    p.add_argument("--idle", type=float, default=30.0, help="seconds to wait idle before the last resident size")
    p.add_argument("--out", help="write the report as JSON here too")
    p.add_argument("--keep", action="store_true", help="keep the throw-away folders")
    p.add_argument("--allocator", action="store_true",
                   help="when idle, read glibc's malloc_stats and try malloc_trim(0) through gdb (release build)")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the application's environment")
    opts = p.parse_args()

    commands = api_commands()
    run = Run(opts, commands)
    root = tempfile.mkdtemp(prefix="vortell-fuzz-")
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
               XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE"):
        env.pop(k, None)
    for kv in opts.env:
        k, _, v = kv.partition("=")
        env[k] = v
    out_path, err_path = f"{root}/stdout", f"{root}/stderr"
    report = {"seed": opts.seed, "count": opts.count, "connections": opts.connections, "commands": len(commands)}
    with open(out_path, "w+") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([opts.binary], env=env, stdout=out, stderr=err, start_new_session=True)
        try:
            url = None
            for _ in range(600):
                out.seek(0)
                m = re.search(r"^test-bridge: (\S+)", out.read(), re.M)
                if m:
                    url = m.group(1)
                    break
                if proc.poll() is not None:
                    break
                time.sleep(0.1)
            if url is None:
                print("FAIL: the application did not start")
                sys.exit(1)
            time.sleep(2)  # start-up's own work settles
            report["rss_before_kb"] = rss_kb(proc.pid)
            report["rss_anon_before_kb"] = rss_kb(proc.pid, "RssAnon")
            started = time.monotonic()
            asyncio.run(fuzz(run, url, proc, root, err_path))
            took = time.monotonic() - started
            report["seconds"] = round(took, 1)
            report["rss_after_kb"] = rss_kb(proc.pid)
            if proc.poll() is None and run.crashed is None:
                time.sleep(opts.idle)
                report["rss_idle_kb"] = rss_kb(proc.pid)
                report["rss_anon_idle_kb"] = rss_kb(proc.pid, "RssAnon")
                report["rss_file_idle_kb"] = rss_kb(proc.pid, "RssFile")
                if opts.allocator:
                    report.update(allocator(proc.pid, err_path))
            report["data_bytes"] = folder_bytes(f"{root}/data")
        finally:
            alive = proc.poll() is None
            if alive:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(20)
                    report["exit_status"] = proc.returncode
                except subprocess.TimeoutExpired:
                    report["exit_status"] = "did not end 20 s after SIGTERM"
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
    report.update(sent=run.sent, answered=run.answered, answers=run.answers, answered_under_null=run.by_null,
                  sent_without_readable_id=run.unowed,
                  crash=run.crashed, in_flight_at_crash=run.cut_by_crash, hangs={c: len(v) for c, v in run.hangs.items()},
                  hang_examples={c: v[:3] for c, v in list(run.hangs.items())[:UNANSWERED_NOTE]},
                  commands_sent=len(run.per_command))
    if run.crashed:
        with open(err_path, errors="replace") as f:
            text = f.read()
        at = max(text.find("ERROR: AddressSanitizer"), text.find("runtime error:"))
        report["stderr"] = (text[at - 200:at + 6000] if at >= 0 else text[-4000:]).splitlines()
    print(json.dumps(report, indent=2, ensure_ascii=False))
    if opts.out:
        with open(opts.out, "w") as f:
            json.dump(report, f, indent=2, ensure_ascii=False)
    if opts.keep:
        print(f"folders kept in {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if run.crashed or run.hangs else 0)


if __name__ == "__main__":
    main()
