"""What the end-to-end scripts of this folder share: the application started in its test mode over
throw-away folders, a client of its test transport, small HTTP fakes on 127.0.0.1 and the
failure report.

The scripts import it from their own folder:
  sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
  from e2e_support import ...
"""
import asyncio
import contextlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import websockets

TIMEOUT = 60


def fail(why, log=None):
    """Ends the script with status 1, printing why and the end of the application's log."""
    print("FAIL:", why)
    if log and os.path.exists(log):
        print("--- log tail")
        with open(log, encoding="utf-8", errors="replace") as f:
            print("".join(f.readlines()[-40:]))
    sys.exit(1)



def invoke_env(root):
    """The environment of `vortell invoke` over throw-away folders below `root`: no display, no
    test bridge, no log level of the caller's."""
    env = dict(os.environ, HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
               XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_BRIDGE", "VORTELL_LOG"):
        env.pop(k, None)
    os.makedirs(f"{root}/home", exist_ok=True)
    return env


def invoke(binary, env, command, args=None):
    """One command through `vortell invoke`; its answer, or the end of the script naming why."""
    argv = [binary, "invoke", command] + ([json.dumps(args)] if args is not None else [])
    done = subprocess.run(argv, env=env, capture_output=True, timeout=120)
    try:
        answer = json.loads(done.stdout.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        fail(f"{command} printed {done.stdout[:300]!r} (status {done.returncode}): {done.stderr[-600:]!r}")
    if done.returncode != 0:
        fail(f"{command} {args} failed ({done.returncode}): {json.dumps(answer)[:600]}")
    return answer


def sqlite_shell(db_path, script):
    """The sqlite3 shell on the file, as an owner or another program would run it (its checks of
    references off, as the shell leaves them); what it printed. Skips the test without the shell."""
    if not shutil.which("sqlite3"):
        print("skip: no sqlite3 shell")
        sys.exit(77)
    done = subprocess.run(["sqlite3", db_path], input=script.encode(), capture_output=True, timeout=60)
    if done.returncode != 0 or done.stderr:
        fail(f"sqlite3: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")



@contextlib.contextmanager
def small_data_disk(prefix, size="32m"):
    """A folder below a fresh temporary root whose data folder is a tmpfs of `size` (32 MiB), for a
    `with` block: (root, data); both go when it ends. The script first goes into a mount namespace
    of its own where the system allows one, so that the small disk goes with the test however it
    ends; without a mount it is skipped (77)."""
    if os.environ.get("VORTELL_DISK_E2E_NS") != "1" and shutil.which("unshare"):
        os.environ["VORTELL_DISK_E2E_NS"] = "1"
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
        if probe.returncode == 0:
            os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv])
    root = tempfile.mkdtemp(prefix=prefix)
    data = f"{root}/data"
    os.makedirs(data)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", data],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        print(f"skipped: mounting a small file system was refused: {mounted.stderr.strip()}")
        sys.exit(77)
    try:
        yield root, data
    finally:
        subprocess.run(["umount", "-l", data])
        shutil.rmtree(root, ignore_errors=True)


class CpuWaits:
    """How long the threads that end a stop of process `pid` have waited for a CPU since this was
    made, from the kernel's scheduler statistics (/proc/PID/task/TID/schedstat: time run, time
    waited on a run queue, in ns): the main thread, which runs the ordered shutdown, and each thread
    the process started since (the stop's deadline among them), the one that waited longest. Make
    it just before the stop is asked for. A bound on how long the stop took is widened by it: on two
    CPUs that other work starves, the thread that ends the process may wait seconds for a CPU
    without being at fault, but one thread never waits longer than the wall clock runs. (Never the
    waits of every thread added up: with more busy threads than CPUs that sum grows faster than the
    wall clock, and would excuse a stop that spins past its deadline.) Call `read()` while the
    process runs; a thread that has ended keeps the wait it was last read with."""

    def __init__(self, pid):
        self.pid = pid
        before = self._now()
        self.main = str(pid)
        self.start = {self.main: before.get(self.main, 0)}
        self.old = set(before) - {self.main}  # threads that were there before: not the stop's
        self.last = dict(self.start)

    def _now(self):
        waits = {}
        try:
            tids = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return waits
        for tid in tids:
            try:
                with open(f"/proc/{self.pid}/task/{tid}/schedstat") as f:
                    waits[tid] = int(f.read().split()[1])
            except (OSError, IndexError, ValueError):
                pass
        return waits

    def read(self):
        """The longest wait so far of one of those threads, in seconds."""
        self.last.update((tid, w) for tid, w in self._now().items() if tid not in self.old)
        return max((w - self.start.get(tid, 0) for tid, w in self.last.items()), default=0) / 1e9


def bridge_url(proc, out, log):
    """The test transport's address, read from the application's "test-bridge:" line (60 s at most)."""
    for _ in range(600):
        out.seek(0)
        m = re.search(r"^test-bridge: (\S+)", out.read(), re.M)
        if m:
            return m.group(1)
        if proc.poll() is not None:
            fail("the application ended", log)
        time.sleep(0.1)
    fail("no test-bridge line", log)


# --- HTTP fakes -----------------------------------------------------------------------------------

def sse(chunks):
    """A streamed chat completion: one event per choice chunk, then [DONE]."""
    out = ""
    for c in chunks:
        out += "data: " + json.dumps({"choices": [c]}) + "\n\n"
    return out + "data: [DONE]\n\n"


def sse_reply(delta, finish):
    """A streamed chat completion of one delta ended with `finish`."""
    return sse([{"index": 0, "delta": delta, "finish_reason": None},
                {"index": 0, "delta": {}, "finish_reason": finish}])


class Handler(http.server.BaseHTTPRequestHandler):
    """A quiet request handler with the helpers every fake needs."""

    def log_message(self, *args):
        pass

    def body(self):
        """The request's body, read once (a handler serves one HTTP/1.0 request), so a subclass and
        the do_POST of its base it defers to can both ask for it."""
        if not hasattr(self, "_body"):
            self._body = self.rfile.read(int(self.headers["Content-Length"]))
        return self._body

    def reply(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Model(Handler):
    """An OpenAI-compatible local model replaying streamed replies. The caller's line is answered
    with "Sigur, vă programez. O zi bună!" and, when the request offers the hang-up tool, a call of
    "inchide_apelul"; the tool's result gets "La revedere!"; the summary request gets a JSON summary
    ("Ion a cerut o programare.", achieved). Every request is kept in `requests`."""
    requests = []

    def do_POST(self):
        body = json.loads(self.body())
        Model.requests.append(body)
        text = json.dumps(body, ensure_ascii=False)
        tools = [t["function"]["name"] for t in body.get("tools", [])]
        last = body["messages"][-1]
        if "rezumat" in text and not tools:
            chunks = [{"index": 0, "delta": {"content": json.dumps(
                {"rezumat": "Ion a cerut o programare.", "verdict": "reusit", "date": [
                    {"cheie": "nume", "eticheta": "Nume", "valoare": "Ion"}]})}, "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "stop"}]
        elif last["role"] == "tool":
            chunks = [{"index": 0, "delta": {"content": "La revedere!"}, "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "stop"}]
        elif "inchide_apelul" in tools:
            chunks = [{"index": 0, "delta": {"content": "Sigur, vă programez. O zi bună!"}, "finish_reason": None},
                      {"index": 0, "delta": {"tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {
                          "name": "inchide_apelul", "arguments": json.dumps({"motiv": "programare făcută"})}}]},
                       "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "tool_calls"}]
        else:
            chunks = [{"index": 0, "delta": {"content": "Sigur, vă programez. O zi bună!"}, "finish_reason": None},
                      {"index": 0, "delta": {}, "finish_reason": "stop"}]
        self.reply(200, sse(chunks), "text/event-stream")


class Capture(Handler):
    """A webhook receiver: keeps (path, JSON body) of every POST in `received`, answers 204."""
    received = []

    def do_POST(self):
        Capture.received.append((self.path, json.loads(self.body())))
        self.send_response(204)
        self.end_headers()


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@contextlib.contextmanager
def serving(*handlers):
    """One server on a free loopback port per handler, shut down on leaving."""
    servers = [serve(h) for h in handlers]
    try:
        yield servers
    finally:
        for s in servers:
            s.shutdown()


# --- the test transport ---------------------------------------------------------------------------

class Bridge:
    """A client of the test transport: commands answered by id, every event kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []
        self.answers = {}

    async def pump(self):
        async for raw in self.ws:
            m = json.loads(raw)
            if "event" in m:
                self.events.append(m)
            else:
                self.answers[m["id"]] = m

    async def call(self, cmd, args):
        """The command's result; RuntimeError when it answers not ok, TimeoutError when it does not answer."""
        self.next_id += 1
        me = self.next_id
        await self.ws.send(json.dumps({"id": me, "cmd": cmd, "args": args}))
        deadline = time.monotonic() + TIMEOUT
        while me not in self.answers:
            if time.monotonic() > deadline:
                raise TimeoutError(cmd)
            await asyncio.sleep(0.02)
        m = self.answers.pop(me)
        if not m.get("ok"):
            raise RuntimeError(f"{cmd}: {m}")
        return m.get("result")

    def named(self, name):
        return [e["payload"] for e in self.events if e["event"] == name]

    def turns(self, call_id):
        """The turns of one call, as its "call:turn" events brought them."""
        return [p["turn"] for p in self.named("call:turn") if p["call_id"] == call_id]

    async def until(self, what, check, seconds=TIMEOUT):
        """The first truthy value of check(), polled; TimeoutError naming `what` after `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            await asyncio.sleep(0.05)
        raise TimeoutError(what)

    async def ended(self, call_id):
        """Waits for the call's "call:ended" event; the list of its payloads."""
        return await self.until("call:ended", lambda: [p for p in self.named("call:ended") if p["call_id"] == call_id])

    async def hang_up(self, call_id):
        """Hangs the call up unless it ended by itself (meanwhile too), then waits for its end; the
        list of its "call:ended" payloads."""
        if not any(p["call_id"] == call_id for p in self.named("call:ended")):
            try:
                await self.call("call_hangup", {"call_id": call_id})
            except RuntimeError:
                pass  # it ended by itself meanwhile
        return await self.ended(call_id)

    async def poll(self, cmd, args, done, seconds=TIMEOUT):
        """Repeats the command until done(result) holds or time runs out; the last result either way."""
        result = None
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            result = await self.call(cmd, args)
            if done(result):
                break
            await asyncio.sleep(0.1)
        return result


@contextlib.asynccontextmanager
async def bridge(url):
    """A Bridge connected to the page address `url` (as the page is: same origin, its token)."""
    page = re.match(r"(http://[^/]+)/", url).group(1)
    token = url.split("token=")[1]
    host = page[len("http://"):]
    async with websockets.connect(f"ws://{host}/bridge?token={token}", origin=page, max_size=None) as ws:
        b = Bridge(ws)
        pump = asyncio.create_task(b.pump())
        try:
            yield b
        finally:
            pump.cancel()


# --- the application ------------------------------------------------------------------------------

def run_app(binary, prefix, scenario, unset=(), prepare=None, root=None, env=None, with_pid=False):
    """Runs `asyncio.run(scenario(url, log))` against the application started in its test mode.

    The application gets fresh XDG folders in a temporary root (removed afterwards), no display, no
    provider base override and leak checking off; `unset` names more variables to drop. `prepare(root)`
    runs before the start (e.g. to fill the data folder). With `root` given, that folder is used and
    kept (a second start finds the first one's data). `env` adds variables (after the ones dropped,
    so it may name a provider base override of its own). The application runs in its own process
    group, ended with SIGTERM, then SIGKILL for the group after 15 s. `url` is the page address the
    application prints on its "test-bridge:" line; `log` is the path of its log file. With `with_pid`
    the scenario is `scenario(url, log, pid)` (to read the process's own figures).
    """
    keep = root is not None
    root = root or tempfile.mkdtemp(prefix=prefix)
    try:
        if prepare:
            prepare(root)
        extra = env or {}
        env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
                   XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE", *unset):
            env.pop(k, None)
        env.update(extra)
        log = f"{root}/state/vortell/logs/vortell.log"
        with open(f"{root}/stdout", "w+") as out:
            proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            try:
                url = bridge_url(proc, out, log)
                asyncio.run(scenario(url, log, proc.pid) if with_pid else scenario(url, log))
            finally:
                proc.terminate()
                try:
                    proc.wait(15)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, 9)
                    proc.wait()
    finally:
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def install_copy(binary, folder, resources=True):
    """The program in a folder of its own outside the build tree, with the "resources" folder the
    build places beside it (as an install folder holds them), or without it. A hard link of the
    large test build where the file system allows it."""
    os.makedirs(folder)
    try:
        os.link(binary, f"{folder}/vortell")
    except OSError:
        shutil.copy2(binary, f"{folder}/vortell")
    if resources:
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(binary)), "resources"), f"{folder}/resources")
    return f"{folder}/vortell"
