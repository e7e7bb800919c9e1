#!/usr/bin/python3
"""A real phone call against the real application, everything on the loopback.

    real_call.py <vortell binary> <work folder>

Peers, all started here and stopped at the end:
  - kamailio as registrar and proxy, with a throw-away configuration;
  - the application in its test mode (VORTELL_TEST_BRIDGE=1), driven through its test transport
    exactly as the window drives it: an OpenAI key, an agent, a generic SIP account registered to
    kamailio and a number of that account routed to the agent;
  - small fakes of OpenAI's endpoints (VORTELL_TEST_PROVIDER_BASE): a streamed reply of the
    language model (and, to the after-call summary request, the JSON object it asks for), a fixed
    transcript, and speech made by espeak-ng from the text it is given;
  - baresip (baresip-core) as the phone, driven by its command interface (ctrl_tcp): aufile plays
    a WAV of a caller's sentence padded with silence, a null player, and sndfile records what the
    phone hears.

One call is placed per codec (G.711 mu-law, then G.722). Each is checked from both ends: the codec
the phone ended up with, the greeting heard by the phone (speech, not silence, measured with sox),
the caller's sentence stored as the caller's turn, the agent's reply spoken back and the agent
hanging up with "inchide_apelul", then the finished call row with both turns, the recording and
its length, the after-call summary with its values and verdict, and the "call:*" events the test
transport carried. Then two callers 0.3 s apart, sent by a bare UDP caller through kamailio, to an
agent with place lookup on: the first calls that need the locality index, which takes seconds to
build on a busy machine; the second is answered as fast as the first, since no call's set-up waits
behind another call's long work. Then 40 INVITEs sent back to back by the same caller: the line's
limit of 4 calls holds for all of them at once.

After the application's stop, a second application (a copy of the program beside resources of its
own, without the speech detector's library) takes calls on a line of its own: a caller answered
without the library, heard through the energy detector; the library copied in afterwards (a
stand-in whose load never ends, VORTELL_REAL_CALL_HUNG_SHERPA) tried by the next call's start,
whose caller is answered once that start's few seconds of waiting for the model have run out; a
chat test that starts meanwhile without waiting for the model; and two callers still being set
up when that application is asked to stop, each refused within a second.

The run's own rules: the application's standard output (where every log line goes too) is a file
for the whole run, never a pipe left unread; the run ends by VORTELL_REAL_CALL_LIMIT seconds (less
the time its ending takes) whatever it waits on, since no wait of its own holds the event loop (a
program it runs, a process's end, kamailio's start); and any failure, that limit or a stop from
outside included, prints the application's warning and error lines, a run cut short with a FAIL
line for what was under way. Every process it started is ended on every way out.
It prints how long the first call took from its INVITE to its agent, as the application's log
shows it ("cerere primită: INVITE" to "→ agentul"): that call waits for the speech model's
preload (3 s at most) when it comes early; and the two callers' times from INVITE to final answer.

"""

import asyncio
import atexit
import contextlib
import functools
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import websockets

DID = "+40212222222"
SIP_USER = "40212222222"
CALLER = "0711111111"
GREETING = "Bună ziua! Aici este cabinetul de test. Cu ce vă pot ajuta?"
CALLER_SAYS = "Bună ziua, aș vrea o programare pentru mâine dimineață."
TRANSCRIPT = "Aș vrea o programare pentru mâine dimineață."
REPLY = "Desigur, vă aștept mâine la ora zece. La revedere!"
END_TOOL = "inchide_apelul"
# Where the caller starts speaking in the phone's source file, and the silence after it (baresip
# hangs up when its source file ends, so it must outlast the whole call).
SPEECH_AT_S = 5.0
TAIL_SILENCE_S = 60.0
# How long a call may last before the test hangs up itself (one lasts about 15 s; a busy machine
# stretches the agent's turns).
CALL_LIMIT_S = 45.0
# The bound of a wait for what must happen: reached only when the test fails anyway. CI runs on
# two CPUs that other work starves, where the first call alone has waited 11 s for its answer.
EVENTUALLY_S = 60.0


class Report:
    def __init__(self):
        self.failures = []
        self.steps = []       # what the run is doing now, outermost first
        self.cut_short = None  # what it was doing when its limit or a stop from outside cut it short

    def check(self, ok, what, detail=""):
        print(f"{'ok     ' if ok else 'FAIL   '} {what}{(': ' + detail) if detail else ''}", flush=True)
        if not ok:
            self.failures.append(f"{what}: {detail}" if detail else what)
        return ok

    @contextlib.contextmanager
    def step(self, what):
        """Marks `what` as under way, so that a run cut short names it in its FAIL line."""
        self.steps.append(what)
        try:
            yield
        except BaseException:
            if self.cut_short is None:
                self.cut_short = list(self.steps)
            raise
        finally:
            self.steps.pop()

    def under_way(self):
        return self.cut_short[-1] if self.cut_short else "the run"


async def run_async(cmd, data=None, limit=30.0):
    """A short program's standard output and error. Its wait never holds the event loop, so the
    run's limit and a stop from outside keep their time meanwhile; the program is killed when the
    wait is cut short or runs past `limit`."""
    proc = await asyncio.create_subprocess_exec(
        *cmd, stdin=asyncio.subprocess.PIPE if data is not None else asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(proc.communicate(data), limit)
    except BaseException:
        if proc.returncode is None:
            proc.kill()
        raise
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} ended with status {proc.returncode}: {err.decode(errors='replace')[-500:]}")
    return out, err


async def wait_exit(proc, limit):
    """The exit status of `proc` once it has ended, or None when it still runs after `limit` s. It
    waits on the event loop, never in it."""
    until = time.monotonic() + limit
    while proc.poll() is None and time.monotonic() < until:
        await asyncio.sleep(0.05)
    return proc.poll()


async def wav_seconds(path):
    """The length of a WAV file in seconds, by sox."""
    out, _ = await run_async(["soxi", "-D", path])
    return float(out.decode().strip() or 0)


def spoken_text(pieces):
    """What the voice was asked to say, as one text: the agent speaks sentence by sentence."""
    return " ".join(" ".join(pieces).split())


def free_port(kind=socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_sip_port():
    """A port free for UDP and TCP, with the next one free for TCP: baresip listens for SIP over TCP
    on the same port and for SIP over TLS on the next, whatever transports the account uses."""
    for _ in range(50):
        port = free_port()
        try:
            for p in (port, port + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    s.bind(("127.0.0.1", p))
                finally:
                    s.close()
            return port
        except OSError:
            continue
    raise RuntimeError("no free SIP port on 127.0.0.1")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=30, **kw)


# ---- audio -------------------------------------------------------------------------------------

@functools.lru_cache(maxsize=64)
def speech_pcm24k(text):
    """espeak-ng's Romanian voice, as 24 kHz mono 16-bit PCM (OpenAI's "pcm" speech format)."""
    wav = run(["espeak-ng", "-v", "ro", "-s", "165", "--stdout", text]).stdout
    return run(["sox", "-t", "wav", "-", "-t", "raw", "-r", "24000", "-e", "signed", "-b", "16", "-c", "1", "-"],
               input=wav).stdout


async def caller_wav(path, work):
    """The phone's microphone: silence, the caller's sentence, a long silence; 16 kHz mono."""
    spoken = os.path.join(work, "caller-espeak.wav")
    await run_async(["espeak-ng", "-v", "ro", "-s", "150", "-w", spoken, CALLER_SAYS])
    await run_async(["sox", spoken, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", path,
                     "pad", str(SPEECH_AT_S), str(TAIL_SILENCE_S)])
    return await wav_seconds(spoken)


async def sox_stat(path, start=None, length=None):
    """sox's statistics of a WAV file (or of a stretch of it) as a dictionary."""
    cmd = ["sox", path, "-n"]
    if start is not None:
        cmd += ["trim", f"{max(start, 0):.3f}"] + ([f"{length:.3f}"] if length is not None else [])
    cmd += ["stat"]
    _, err = await run_async(cmd)
    out = err.decode()
    stats = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            try:
                stats[k.strip()] = float(v.strip().split()[0])
            except ValueError:
                pass
    return stats


async def active_share(path, start, length):
    """The share of 20 ms blocks in the stretch louder than -40 dBFS: speech has pauses, a steady
    tone or noise has none, silence has no loud block."""
    data, _ = await run_async(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-",
                               "trim", f"{max(start, 0):.3f}", f"{length:.3f}"])
    rate_text, _ = await run_async(["soxi", "-r", path])
    rate = int(float(rate_text.decode().strip() or 8000))
    block = rate // 50 * 2
    loud = total = 0
    for i in range(0, len(data) - block + 1, block):
        chunk = memoryview(data)[i:i + block].cast("h")
        energy = sum(s * s for s in chunk) / len(chunk)
        total += 1
        if energy > (32768 * 0.01) ** 2:
            loud += 1
    return loud / total if total else 0.0


async def is_speech(path, start, length):
    stats = await sox_stat(path, start, length)
    share = await active_share(path, start, length)
    return stats.get("RMS     amplitude", 0.0) > 0.01 and 0.15 < share < 0.98, (
        f"RMS {stats.get('RMS     amplitude', 0.0):.4f}, loud blocks {share:.0%}")


# ---- fakes of OpenAI's endpoints ----------------------------------------------------------------

class Fakes:
    """What the fakes were asked, for the checks."""

    def __init__(self):
        self.lock = threading.Lock()
        self.speech = []          # texts synthesised
        self.transcriptions = []  # sizes of the uploaded audio
        self.replies = []         # request bodies of the language model (the conversation's)
        self.summaries = []       # request bodies of the after-call summaries
        self.tools_offered = set()


def summary_answer(request):
    """What a language model answers the after-call summary request: the one JSON object its
    instructions ask for, drawn from the transcript it is given, with a verdict when one is asked
    for; None for any other request. The request is told by what it asks for: a JSON object with
    a "rezumat" (the summary's key in the application's instructions)."""
    instructions = request.get("instructions") or ""
    if '"rezumat"' not in instructions:
        return None
    said = "\n".join(i.get("content") or "" for i in request.get("input") or []
                     if isinstance(i, dict) and i.get("role") == "user" and isinstance(i.get("content"), str))
    caller = [line[len("Client: "):] for line in said.splitlines() if line.startswith("Client: ")]
    asked = caller[0] if caller else "informații"
    answer = {"rezumat": f"Clientul a sunat și a spus: „{asked}” Agentul i-a răspuns și i-a confirmat programarea "
                         f"pentru mâine la ora zece.",
              "date": [{"cheie": "motivul_apelului", "eticheta": "Motivul apelului", "valoare": "programare"},
                       {"cheie": "data_ora_programare", "eticheta": "Data și ora programării",
                        "valoare": "mâine, ora 10:00"}]}
    if '"verdict"' in instructions:
        answer["verdict"] = "reusit"
        answer["motiv"] = ""
    return json.dumps(answer, ensure_ascii=False)


def fake_handler(fakes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def send(self, code, ctype, data):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.rstrip("/").endswith("/models"):
                models = ["gpt-6-luna", "gpt-4o-transcribe", "gpt-4o-mini-tts", "whisper-1"]
                self.send(200, "application/json",
                          json.dumps({"object": "list", "data": [{"id": m, "object": "model"} for m in models]}).encode())
            else:
                self.send(404, "application/json", b'{"error":{"message":"not here"}}')

        def do_POST(self):
            data = self.body()
            if self.path.endswith("/audio/speech"):
                text = json.loads(data)["input"]
                with fakes.lock:
                    fakes.speech.append(text)
                self.send(200, "application/octet-stream", speech_pcm24k(text))
            elif self.path.endswith("/audio/transcriptions"):
                with fakes.lock:
                    fakes.transcriptions.append(len(data))
                self.send(200, "application/json", json.dumps({"text": TRANSCRIPT}).encode())
            elif self.path.endswith("/responses"):
                self.reply(json.loads(data))
            else:
                self.send(404, "application/json", b'{"error":{"message":"not here"}}')

        def reply(self, request):
            tools = {t.get("name") for t in request.get("tools") or [] if isinstance(t, dict)}
            after_tool = any(isinstance(i, dict) and i.get("type") == "function_call_output"
                             for i in request.get("input") or [])
            summary = summary_answer(request)
            with fakes.lock:
                if summary is None:
                    fakes.replies.append(request)
                else:
                    fakes.summaries.append(request)
                fakes.tools_offered |= tools
            events = []
            if summary is not None:
                # Streamed in pieces, as a model writes it.
                for i in range(0, len(summary), 48):
                    events.append({"type": "response.output_text.delta", "item_id": "msg_1",
                                   "delta": summary[i:i + 48]})
            elif not after_tool:
                words = REPLY.split(" ")
                for i, w in enumerate(words):
                    events.append({"type": "response.output_text.delta", "item_id": "msg_1",
                                   "delta": w + (" " if i + 1 < len(words) else "")})
                if END_TOOL in tools:
                    item = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": END_TOOL,
                            "arguments": json.dumps({"motiv": "programare făcută"})}
                    events.append({"type": "response.output_item.added", "item": item})
                    events.append({"type": "response.output_item.done", "item": item})
            events.append({"type": "response.completed",
                           "response": {"usage": {"input_tokens": 50, "output_tokens": 20}}})
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for e in events:
                chunk = f"event: {e['type']}\ndata: {json.dumps(e)}\n\n".encode()
                self.wfile.write(f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n")
                self.wfile.flush()
                time.sleep(0.02)
            self.wfile.write(b"0\r\n\r\n")

    return Handler


# ---- peers in process groups of their own ----------------------------------------------------------

_groups = []  # process ids of the peers started by `spawn_group`, each leading its own group


def spawn_group(args, **kwargs):
    """Starts a peer in a process group of its own, so that ending the group ends every process
    it made: kamailio's worker processes outlive a killed main process. Every exit of this script
    (its end, an exception, the SIGTERM of the run's time limit) ends the groups still running."""
    proc = subprocess.Popen(args, start_new_session=True, **kwargs)
    _groups.append(proc.pid)
    return proc


def end_group(proc):
    """Kills the peer's whole process group, then reaps the peer (within a few seconds: one the
    kernel holds longer is left to real_call.sh, which ends whatever the run left)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


def _end_all_groups():
    for pid in _groups:
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _on_sigterm(signum, frame):
    _end_all_groups()
    sys.exit(128 + signum)


atexit.register(_end_all_groups)
signal.signal(signal.SIGTERM, _on_sigterm)


# ---- kamailio ------------------------------------------------------------------------------------

KAMAILIO_CFG = """#!KAMAILIO
debug=2
log_stderror=yes
children={children}
disable_tcp=yes
auto_aliases=no
listen=udp:127.0.0.1:{port}
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
modparam("usrloc", "db_mode", 0)
request_route {{
  if (is_method("REGISTER")) {{
    if (!save("location")) sl_reply_error();
    exit;
  }}
  if (has_totag()) {{
    loose_route();
    t_relay();
    exit;
  }}
  if (is_method("OPTIONS") && uri==myself && $rU==$null) {{
    sl_send_reply("200", "OK");
    exit;
  }}
  if (is_method("CANCEL")) {{
    if (t_check_trans()) t_relay();
    exit;
  }}
  if (is_method("INVITE")) {{
    if (!lookup("location")) {{
      sl_send_reply("404", "Not registered");
      exit;
    }}
    record_route();
    t_relay();
    exit;
  }}
  sl_send_reply("405", "Not here");
}}
"""


# ---- the application's test transport ------------------------------------------------------------

class Bridge:
    def __init__(self, url):
        m = re.match(r"http://127\.0\.0\.1:(\d+)/\?token=(\w+)", url)
        self.port, self.token = m.group(1), m.group(2)
        self.next_id = 0
        self.waiting = {}
        self.events = []  # (monotonic time, name, payload)

    async def open(self):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/bridge?token={self.token}",
                                           origin=f"http://127.0.0.1:{self.port}", max_size=None)
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        async for text in self.ws:
            m = json.loads(text)
            if isinstance(m.get("event"), str):
                self.events.append((time.monotonic(), m["event"], m.get("payload")))
            elif m.get("id") in self.waiting:
                self.waiting.pop(m["id"]).set_result(m)

    async def call(self, cmd, args=None):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}))
        return await asyncio.wait_for(fut, EVENTUALLY_S)

    async def ok(self, cmd, args=None):
        m = await self.call(cmd, args)
        if not m.get("ok"):
            raise RuntimeError(f"{cmd}: {m.get('error')}")
        return m.get("result")

    def named(self, name, call_id=None):
        out = []
        for _, n, p in self.events:
            if n != name:
                continue
            if call_id is not None:
                cid = (p or {}).get("call_id") or ((p or {}).get("call") or {}).get("id")
                if cid != call_id:
                    continue
            out.append(p)
        return out

    async def close(self):
        await self.ws.close()
        self.reader.cancel()


# ---- the phone -------------------------------------------------------------------------------------

BARESIP_CFG = """poll_method poll
sip_listen 127.0.0.1:{sip_port}
sip_transports udp
net_interface 127.0.0.1
audio_player aubridge,nil
audio_source aufile,{source}
audio_alert aubridge,nil
ausrc_srate 16000
auplay_srate 16000
ausrc_channels 1
auplay_channels 1
rtp_ports {rtp_lo}-{rtp_hi}
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module aufile.so
module aubridge.so
module sndfile.so
module_app account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl_port}
snd_path {rec}
"""


class Phone:
    """One baresip process with one account that offers only `codec`."""

    def __init__(self, work, name, codec, source):
        self.dir = os.path.join(work, name)
        self.rec = os.path.join(self.dir, "heard")
        os.makedirs(self.rec)
        self.codec = codec
        self.source = source
        self.log_path = os.path.join(self.dir, "baresip.log")
        self.events = []
        self.token = 0

    def write_config(self):
        """Fresh ports each time: another test may take a port between our check and baresip's bind."""
        self.ctrl_port = free_port(socket.SOCK_STREAM)
        rtp = free_port()
        with open(os.path.join(self.dir, "config"), "w") as f:
            f.write(BARESIP_CFG.format(sip_port=free_sip_port(), source=self.source, rtp_lo=rtp, rtp_hi=rtp + 10,
                                       ctrl_port=self.ctrl_port, rec=self.rec))
        with open(os.path.join(self.dir, "accounts"), "w") as f:
            f.write(f"<sip:{CALLER}@127.0.0.1>;regint=0;audio_codecs={self.codec}\n")

    async def start(self):
        for attempt in range(3):
            self.write_config()
            if await self.start_once():
                self.read_task = asyncio.create_task(self.read())
                return
        raise RuntimeError("baresip found no free port in three tries:\n" + open(self.log_path).read()[-2000:])

    async def start_once(self):
        """True when baresip's command interface answers; False when a port was already in use."""
        self.log = open(self.log_path, "w")
        self.proc = spawn_group(["baresip", "-f", self.dir], stdin=subprocess.DEVNULL, stdout=self.log,
                                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + EVENTUALLY_S
        while time.monotonic() < deadline:
            try:
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.ctrl_port)
                return True
            except OSError:
                if self.proc.poll() is not None:
                    self.log.close()
                    log = open(self.log_path).read()
                    if "Address already in use" in log:
                        return False
                    raise RuntimeError("baresip ended at start:\n" + log[-2000:])
                await asyncio.sleep(0.1)
        raise RuntimeError("baresip's command interface did not open")

    async def read(self):
        try:
            while True:
                head = await self.reader.readuntil(b":")
                body = await self.reader.readexactly(int(head[:-1]) + 1)
                m = json.loads(body[:-1])
                if m.get("event"):
                    self.events.append((time.monotonic(), m))
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            pass

    async def command(self, command, params=""):
        self.token += 1
        text = json.dumps({"command": command, "params": params, "token": str(self.token)}).encode()
        self.writer.write(str(len(text)).encode() + b":" + text + b",")
        await self.writer.drain()

    async def wait_event(self, kinds, limit):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            for t, e in self.events:
                if e.get("type") in kinds:
                    return t, e
            await asyncio.sleep(0.05)
        return None, None

    async def stop(self):
        try:
            await self.command("quit")
        except (ConnectionError, AttributeError):
            pass
        if await wait_exit(self.proc, 5) is None:
            self.proc.terminate()
            if await wait_exit(self.proc, 5) is None:
                end_group(self.proc)
        if hasattr(self, "read_task"):
            self.read_task.cancel()
        self.log.close()

    def heard(self):
        files = [f for f in os.listdir(self.rec) if f.endswith("-dec.wav")]
        return os.path.join(self.rec, files[0]) if files else None


# ---- the test --------------------------------------------------------------------------------------

async def wait_for(predicate, limit, step=0.1):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        value = await predicate()
        if value:
            return value
        await asyncio.sleep(step)
    return None


async def make_agent(bridge, name="Recepție test", place_lookup=False):
    """An agent whose three stages are OpenAI's (the fakes), with a fixed greeting and nothing
    that would add sound or requests of its own (typing sound, fillers; the place lookup only when
    asked for, whose locality index is then built for its first call)."""
    await bridge.ok("provider_set_key", {"id": "openai", "key": "sk-test-real-call-0000000000000000"})
    agent = await bridge.ok("agent_blank", {"name": name})
    agent["stt"] = {"kind": "cloud", "provider": "openai", "model": "gpt-4o-transcribe", "voice": None}
    agent["llm"] = {"kind": "cloud", "provider": "openai", "model": "gpt-6-luna", "voice": None}
    agent["tts"] = {"kind": "cloud", "provider": "openai", "model": "gpt-4o-mini-tts", "voice": "alloy"}
    agent["language"] = "ro-RO"
    agent["first_message"] = GREETING
    agent["advanced"]["opening"] = "fixed"
    agent["advanced"]["place_lookup"] = place_lookup
    agent["advanced"]["caller_memory"]["enabled"] = False
    agent["advanced"]["conversation"]["typing_sound"] = False
    agent["advanced"]["conversation"]["fillers_for_replies"] = False
    agent["advanced"]["conversation"]["fillers_for_tools"] = False
    agent["advanced"]["agent_can_hangup"] = True
    return await bridge.ok("agent_create", {"input": agent})


async def add_line(bridge, kam_port, data_dir, agent, user, did, max_calls=4):
    """A generic SIP account registered to kamailio as `user`, with the number `did` routed to
    `agent`. Returns the account once registered, else None."""
    account = await bridge.ok("sip_account_save", {"id": None, "input": {
        "label": f"Kamailio {user}", "enabled": True, "password": "test-secret",
        "config": {"mode": "register", "server": "127.0.0.1", "port": kam_port, "transport": "udp",
                   "username": user, "codecs": ["g722", "pcmu", "pcma"], "keepalive": True,
                   "register_expires": 300, "max_calls": max_calls}}})

    async def registered():
        for a in await bridge.ok("sip_account_list"):
            if a["id"] == account["id"] and a["status"]["state"] == "registered":
                return a
        return None

    if await wait_for(registered, EVENTUALLY_S) is None:
        return None
    number = await bridge.ok("sip_number_add", {"account_id": account["id"], "did": did, "label": f"Linia {user}"})
    # The number's agent: through the number command where this build has it, else written into
    # the database the way that command would.
    routed = await bridge.call("number_update", {"id": number["id"], "patch": {"agent_id": agent["id"]}})
    if not routed.get("ok"):
        db = sqlite3.connect(os.path.join(data_dir, "vortell.sqlite"), timeout=10)
        with db:
            db.execute("UPDATE numbers SET agent_id = ? WHERE id = ?", (agent["id"], number["id"]))
        db.close()
    account["number_id"] = number["id"]
    return account


async def set_up(bridge, kam_port, report, data_dir):
    agent = await make_agent(bridge)
    account = await add_line(bridge, kam_port, data_dir, agent, SIP_USER, DID)
    report.check(account is not None, "the SIP account registers with kamailio and gets its number through the commands")
    return (agent, account) if account else (None, None)


async def one_call(bridge, work, codec, wire_name, source, speech_s, fakes, report, recordings):
    print(f"---- call with {wire_name}", flush=True)
    phone = Phone(work, f"phone-{codec.lower()}", codec, source)
    replies_before = len(fakes.replies)
    speech_before = len(fakes.speech)
    await phone.start()
    try:
        await phone.command("dial", f"sip:{SIP_USER}@127.0.0.1:{bridge.kam_port}")
        t_up, up = await phone.wait_event({"CALL_ESTABLISHED"}, EVENTUALLY_S)
        report.check(up is not None, f"{wire_name}: the application answers the call")
        if up is None:
            return
        t_closed, closed = await phone.wait_event({"CALL_CLOSED"}, CALL_LIMIT_S)
        if closed is None:
            await phone.command("hangup")
            t_closed, closed = await phone.wait_event({"CALL_CLOSED"}, EVENTUALLY_S)
            hung_up_by_agent = False
        else:
            hung_up_by_agent = True
    finally:
        await phone.stop()
    log = open(phone.log_path).read()
    report.check(f"Set audio encoder: {codec}" in log, f"{wire_name}: the phone talks {wire_name}",
                 "; ".join(re.findall(r"Set audio (?:en|de)coder: \S+", log)))

    # The call row, through the commands.
    started = bridge.named("call:started")
    call_id = started[-1]["call"]["id"] if started else None
    report.check(call_id is not None, f"{wire_name}: \"call:started\" reached the test transport")
    if call_id is None:
        return

    async def finished():
        d = await bridge.ok("call_get", {"id": call_id})
        return d if d["call"]["status"] != "live" else None

    detail = await wait_for(finished, EVENTUALLY_S)
    report.check(detail is not None, f"{wire_name}: the call row is finished",
                 f"status {detail['call']['status']}" if detail else "still live")
    if detail is None:
        return
    call = detail["call"]
    turns = detail.get("turns") or []
    caller_turns = [t for t in turns if t.get("role") == "caller"]
    agent_turns = [t for t in turns if t.get("role") == "agent"]

    # What the phone heard: the greeting, then (with the reply loop) the reply.
    heard = phone.heard()
    report.check(heard is not None, f"{wire_name}: the phone recorded what it heard")
    if heard:
        ok, why = await is_speech(heard, 0.3, SPEECH_AT_S - 0.8)
        report.check(ok, f"{wire_name}: the greeting is heard by the phone as speech", why)
        report.check(GREETING in spoken_text(fakes.speech[speech_before:]), f"{wire_name}: the greeting was synthesised",
                     repr(fakes.speech[speech_before:]))
    report.check(len(fakes.transcriptions) > 0 and any(t.get("text") == TRANSCRIPT for t in caller_turns),
                 f"{wire_name}: the caller's sentence became the stored caller turn",
                 f"turns {[(t.get('role'), t.get('text')) for t in turns]}")
    if fakes.transcriptions:
        # 16 kHz 16-bit audio of the utterance: at least most of the spoken sentence.
        report.check(fakes.transcriptions[-1] > 32000 * speech_s * 0.6,
                     f"{wire_name}: the whole utterance was sent for transcription",
                     f"{fakes.transcriptions[-1]} bytes for {speech_s:.1f} s of speech")

    asked = len(fakes.replies) > replies_before
    report.check(asked, f"{wire_name}: the language model was asked for a reply after the caller's turn")
    spoken = REPLY in spoken_text(fakes.speech[speech_before:])
    reply_heard = False
    if heard:
        reply_heard, why = await is_speech(heard, SPEECH_AT_S + speech_s + 1.0, 4.0)
    report.check(spoken and reply_heard and any(REPLY in (t.get("text") or "") for t in agent_turns),
                       f"{wire_name}: the agent's reply is spoken back and stored",
                       f"synthesised {fakes.speech[speech_before:]}, agent turns "
                       f"{[t.get('text') for t in agent_turns]}, heard: {reply_heard}")
    end_reason = (call.get("end_reason") or {}).get("kind")
    report.check(END_TOOL in fakes.tools_offered and hung_up_by_agent and end_reason == "agent_hangup",
                       f"{wire_name}: the agent hangs up with \"{END_TOOL}\"",
                       f"tools offered {sorted(fakes.tools_offered)}, phone hung up by the agent: "
                       f"{hung_up_by_agent}, end reason {end_reason}")

    report.check(len(caller_turns) >= 1 and len(agent_turns) >= 1,
                 f"{wire_name}: the finished row holds both sides' turns",
                 f"turns {[(t.get('role'), t.get('text')) for t in turns]}")
    # The recording, in the recordings folder, as long as the call.
    path = call.get("recording_path")
    inside = bool(path) and os.path.realpath(path).startswith(os.path.realpath(recordings) + os.sep)
    report.check(inside and os.path.isfile(path), f"{wire_name}: the recording is in the recordings folder", str(path))
    if inside and os.path.isfile(path):
        length = await wav_seconds(path)
        duration = (call.get("duration_ms") or 0) / 1000
        # Nothing is missing: the recording holds at least what the phone itself recorded from the
        # answer to the hang-up (the call's duration counts from the INVITE, and set-up is slow
        # under the sanitizers on a loaded machine). Nothing is added: it is not much longer than
        # the call. The recording mixes the two sides as they arrive: on a starved machine caller
        # packets that come later than the agent audio may wait for (100 ms) are written after it
        # instead of beside it, so the bound on the call's duration leaves a second and a half for
        # that (the phone, as starved, may record less than it was sent).
        phone_s = (await wav_seconds(heard)) if heard else 0.0
        report.check(length >= phone_s - 1.0 and length <= duration + 1.5,
                     f"{wire_name}: the recording's length matches the call",
                     f"recording {length:.2f} s, the phone's {phone_s:.2f} s, call {duration:.2f} s")

    # The after-call summary, asked of the language model once the row is finished: stored with
    # the values the caller gave and, for a call that ended as this one did, the verdict.
    async def summarised():
        d = await bridge.ok("call_get", {"id": call_id})
        return d["call"] if d["call"].get("summary") else None

    summed = await wait_for(summarised, EVENTUALLY_S)
    report.check(summed is not None and summed.get("outcome") == "achieved"
                 and any(f.get("value") == "mâine, ora 10:00" for f in summed.get("extracted") or []),
                 f"{wire_name}: the after-call summary is stored with its values and verdict",
                 f"{len(fakes.summaries)} summary requests; row: summary {(summed or {}).get('summary')!r}, "
                 f"outcome {(summed or {}).get('outcome')}, extracted {(summed or {}).get('extracted')}")

    # The events of the call on the test transport.
    names = {n for _, n, p in bridge.events if n.startswith("call:")}
    ended = bridge.named("call:ended", call_id)
    turns_seen = bridge.named("call:turn", call_id)
    report.check(len(ended) == 1 and ended[0].get("status") == call["status"],
                 f"{wire_name}: one \"call:ended\" with the row's status", f"{ended}")
    report.check(any((e.get("turn") or {}).get("role") == "caller" for e in turns_seen),
                 f"{wire_name}: the caller's turn was announced as \"call:turn\"", f"events seen {sorted(names)}")


class FakeServer(http.server.ThreadingHTTPServer):
    """The fakes' server, made to hold far more than the application asks of it: a thread per
    connection (daemon threads, so none outlives the run) and a listen backlog of the kernel's
    maximum instead of Python's 5, which reset connections once a few hundred calls opened theirs
    at once."""
    daemon_threads = True
    request_queue_size = 4096


def start_fakes():
    fakes = Fakes()
    server = FakeServer(("127.0.0.1", 0), fake_handler(fakes))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return fakes, f"http://127.0.0.1:{server.server_address[1]}/v1"


def holds_udp_port(pid, port):
    """True when process `pid` itself has a UDP socket bound to `port` (another program's does not count)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return False
    with open("/proc/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[9] in inodes:
                return True
    return False


# ---- a burst of INVITEs ----------------------------------------------------------------------------

class SipBurst(asyncio.DatagramProtocol):
    """A bare SIP caller over UDP through kamailio, for what no phone program sends: many INVITEs
    back to back. It keeps each call's final answer, acknowledges a refusal hop by hop (the proxy
    holds its transaction until then) and a 200 end to end, and later ends those calls with a
    BYE along the route the proxy recorded."""

    def __init__(self, kam_port, media_port, name="burst", ack_at_once=False, user=SIP_USER):
        self.kam = ("127.0.0.1", kam_port)
        self.media_port = media_port
        self.user = user   # the line called
        self.name = name   # in every Call-ID, tag and branch, so that two scenes' calls never meet
        self.ack_at_once = ack_at_once  # a 200 is acknowledged as soon as it comes
        self.calls = {}    # Call-ID -> what its INVITE was sent with
        self.finals = {}   # Call-ID -> (status, headers) of the first final answer
        self.sent_at = {}  # Call-ID -> when its INVITE was sent (monotonic)
        self.final_at = {}  # Call-ID -> when its first final answer came (monotonic)
        self.bye_answers = {}  # Call-ID -> status

    def connection_made(self, transport):
        self.transport = transport
        self.port = transport.get_extra_info("sockname")[1]

    @staticmethod
    def parse(text):
        head = text.split("\r\n\r\n", 1)[0].split("\r\n")
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return head[0], headers

    def send(self, text):
        self.transport.sendto(text.encode(), self.kam)

    def request(self, method, uri, call, to, cseq, branch, routes=(), body=""):
        lines = [f"{method} {uri} SIP/2.0",
                 f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch={branch}",
                 f"From: <sip:{CALLER}@127.0.0.1>;tag={call['tag']}", f"To: {to}",
                 f"Call-ID: {call['id']}", f"CSeq: {cseq} {method}", "Max-Forwards: 70"]
        lines += [f"Route: {r}" for r in routes]
        if method == "INVITE":
            lines += [f"Contact: <sip:{CALLER}@127.0.0.1:{self.port}>", "Content-Type: application/sdp"]
        lines.append(f"Content-Length: {len(body.encode())}")
        self.send("\r\n".join(lines) + "\r\n\r\n" + body)

    def invite(self, n):
        """Sends the INVITE of call `n`; its Call-ID."""
        name = self.name
        call = {"id": f"{name}-{n}-{os.getpid()}@127.0.0.1", "tag": f"{name}{n}",
                "branch": f"z9hG4bK{name}{n}x{os.getpid()}", "uri": f"sip:{self.user}@127.0.0.1:{self.kam[1]}"}
        self.calls[call["id"]] = call
        self.sent_at[call["id"]] = time.monotonic()
        sdp = (f"v=0\r\no=- {n} 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               f"m=audio {self.media_port} RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
        self.request("INVITE", call["uri"], call, f"<sip:{self.user}@127.0.0.1>", 1, call["branch"], body=sdp)
        return call["id"]

    def datagram_received(self, data, addr):
        first, headers = self.parse(data.decode(errors="replace"))
        if not first.startswith("SIP/2.0 "):
            return
        status = int(first.split()[1])
        call = self.calls.get((headers.get("call-id") or [""])[0])
        cseq = (headers.get("cseq") or [""])[0]
        if call is None or status < 200:
            return
        if cseq.endswith("INVITE"):
            if status >= 300:
                # Each copy of a refusal is acknowledged, on the INVITE's own branch.
                self.request("ACK", call["uri"], call, headers["to"][0], 1, call["branch"])
            if call["id"] not in self.finals:
                self.finals[call["id"]] = (status, headers)
                self.final_at[call["id"]] = time.monotonic()
                if status == 200 and self.ack_at_once:
                    self.in_dialog("ACK", call["id"], 1)
        elif cseq.endswith("BYE"):
            self.bye_answers.setdefault(call["id"], status)

    def in_dialog(self, method, call_id, cseq):
        """ACK or BYE of an answered call: to its Contact, along the recorded route reversed."""
        status, headers = self.finals[call_id]
        contact = re.search(r"<([^>]+)>", headers["contact"][0]).group(1)
        routes = [r.strip() for value in headers.get("record-route", []) for r in value.split(",")][::-1]
        call = self.calls[call_id]
        self.request(method, contact, call, headers["to"][0], cseq, f"z9hG4bK{method.lower()}{cseq}{call['tag']}",
                     routes)


# Of two callers close together, the second may be answered in at most twice the first's time and
# half the locality index's build more (its time as the application's log gives it, and at most a
# second more): a second caller whose set-up waited for the first call's index waited for nearly
# all of its build (a fifth of a second of one CPU in the test build, 2 to 3 s with eight busy
# loops per CPU on two CPUs), one that did not is answered about as fast as the first. The second
# rings this long after the first is answered, by when the first call has asked for the index
# (VORTELL_REAL_CALL_TWO_CALLERS_GAP sets it for measuring: bench/README.md).
TWO_CALLERS_SLACK_MAX_S = 1.0
TWO_CALLERS_GAP_S = float(os.environ.get("VORTELL_REAL_CALL_TWO_CALLERS_GAP") or 0.1)
INDEX_BUILT = re.compile(r"localități: index construit în (\d+) ms")
# The speech model's preload at start-up has ended (loaded, or not), by the application's log.
PRELOAD_ENDED = re.compile(r"\[vortell\.app\] detectorul de vorbire: ")


def in_app_log(home, pattern):
    """The first match of `pattern` in the application's log, or None."""
    for path in app_log_paths(home):
        with open(path, errors="replace") as f:
            m = pattern.search(f.read())
        if m:
            return m
    return None


def index_build_s(home):
    """How long the locality index took to build, by the application's log; None before it is built."""
    m = in_app_log(home, INDEX_BUILT)
    return int(m.group(1)) / 1000 if m else None


async def two_callers(bridge, home, report, places_agent, number_id, agent):
    """Two callers to an agent with place lookup on, the first calls of the run that need the
    locality index (built once per process, as its first call begins): the second rings
    `TWO_CALLERS_GAP_S` after the first is answered, while the index is built, and is answered as
    fast as the first, for no call's set-up waits behind another call's long work. Both are hung
    up, and the number goes back to `agent`."""
    print("---- two callers close together, the first calls that need the locality index", flush=True)

    # A call that comes during the speech model's preload waits for it: the first caller must not,
    # or the second's bound would hold that wait too.
    async def preload_ended():
        return in_app_log(home, PRELOAD_ENDED)

    report.check(await wait_for(preload_ended, EVENTUALLY_S) is not None, "two callers: the speech model's preload has ended")
    await bridge.ok("number_update", {"id": number_id, "patch": {"agent_id": places_agent["id"]}})
    loop = asyncio.get_running_loop()
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the agent's audio goes here, unread
    media.bind(("127.0.0.1", 0))
    started_before = len(bridge.named("call:started"))
    transport, sip = await loop.create_datagram_endpoint(
        lambda: SipBurst(bridge.kam_port, media.getsockname()[1], name="pair", ack_at_once=True),
        local_addr=("127.0.0.1", 0))
    try:
        first = sip.invite(0)

        async def first_final():
            return first in sip.finals

        await wait_for(first_final, EVENTUALLY_S, step=0.01)
        # The second caller rings this much later: the pacing of the scene, not a wait for anything.
        await asyncio.sleep(TWO_CALLERS_GAP_S)
        second = sip.invite(1)

        async def both_final():
            return len(sip.finals) == 2

        await wait_for(both_final, EVENTUALLY_S)
        took = [sip.final_at[c] - sip.sent_at[c] if c in sip.final_at else None for c in (first, second)]
        shown = ", ".join("no answer" if t is None else f"{t:.2f} s" for t in took)
        print(f"real call: two callers close together, each from its INVITE to its final answer: {shown}", flush=True)
        answered = [c for c in (first, second) if sip.finals.get(c, (0,))[0] == 200]
        report.check(len(answered) == 2, "two callers: both are answered",
                     f"answers {[sip.finals.get(c, (None,))[0] for c in (first, second)]}")
        async def index_built():
            return index_build_s(home)

        build_s = await wait_for(index_built, EVENTUALLY_S)
        report.check(build_s is not None, "two callers: the locality index is built for them")
        if None not in took:
            slack = min(TWO_CALLERS_SLACK_MAX_S, (build_s if build_s is not None else 2 * TWO_CALLERS_SLACK_MAX_S) / 2)
            bound = 2 * took[0] + slack
            report.check(took[1] <= bound, "two callers: the second is answered as fast as the first",
                         f"the first in {took[0]:.2f} s, the second in {took[1]:.2f} s (at most {bound:.2f} s; "
                         f"the index built in {build_s if build_s is not None else float('nan'):.2f} s)")
        await hang_up_and_finish(bridge, report, sip, answered, bridge.named("call:started")[started_before:],
                                 "two callers: both end with the caller's BYE and their rows are finished")
    finally:
        transport.close()
        media.close()
    await bridge.ok("number_update", {"id": number_id, "patch": {"agent_id": agent["id"]}})


async def hang_up_and_finish(bridge, report, caller, answered, started, what):
    """The caller sends BYE on each call answered; checked: every BYE is answered and every
    session started (`call:started` payloads) ends with its row no longer live."""
    for cid in answered:
        caller.in_dialog("BYE", cid, 2)

    async def all_hung_up():
        return len(caller.bye_answers) == len(answered)

    await wait_for(all_hung_up, EVENTUALLY_S)
    ids = [(p.get("call") or {}).get("id") for p in started]

    async def rows_finished():
        for call_id in ids:
            d = await bridge.ok("call_get", {"id": call_id})
            if d["call"]["status"] == "live":
                return False
        return True

    finished = await wait_for(rows_finished, EVENTUALLY_S)
    report.check(len(caller.bye_answers) == len(answered) and finished, what,
                 f"{len(caller.bye_answers)} of {len(answered)} BYEs answered")


async def call_limit_burst(bridge, report, limit=4, count=40):
    """`count` INVITEs sent back to back to the line (whose limit is `limit`): at most the limit
    answered, every other one a final 486, never more calls live or started than the limit, and
    the calls answered end normally."""
    print(f"---- a burst of {count} INVITEs on a limit of {limit}", flush=True)
    loop = asyncio.get_running_loop()
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the agent's audio goes here, unread
    media.bind(("127.0.0.1", 0))
    since = time.monotonic()
    started_before = len(bridge.named("call:started"))
    transport, burst = await loop.create_datagram_endpoint(
        lambda: SipBurst(bridge.kam_port, media.getsockname()[1]), local_addr=("127.0.0.1", 0))
    try:
        for n in range(count):
            burst.invite(n)

        async def all_final():
            return len(burst.finals) == count

        await wait_for(all_final, EVENTUALLY_S)
        statuses = [s for s, _ in burst.finals.values()]
        answered = [cid for cid, (s, _) in burst.finals.items() if s == 200]
        report.check(len(burst.finals) == count, f"burst: every one of the {count} INVITEs gets a final answer",
                     f"{len(burst.finals)} answered")
        report.check(1 <= len(answered) <= limit and statuses.count(486) == count - len(answered),
                     f"burst: at most {limit} answered 200, every other INVITE 486",
                     f"{len(answered)} × 200, answers {sorted(set(statuses))}, 486 × {statuses.count(486)}")
        for cid in answered:
            burst.in_dialog("ACK", cid, 1)
        started = bridge.named("call:started")[started_before:]
        report.check(len(started) == len(answered), "burst: a session is started only for the calls taken",
                     f"{len(started)} sessions for {len(answered)} calls")
        most = max([((p or {}).get("status") or {}).get("active_calls", 0)
                    for t, n, p in bridge.events if n == "sip:status" and t >= since] or [0])
        report.check(most <= limit, f"burst: the line never shows more than {limit} calls", f"at most {most}")

        await hang_up_and_finish(bridge, report, burst, answered, started,
                                 "burst: the calls answered end with the caller's BYE and their rows are finished")
    finally:
        transport.close()
        media.close()


# ---- a speech model that cannot be loaded, then one whose load never ends ------------------------

# The line of the second application, its own account on kamailio.
SLOW_USER = "40213333333"
SLOW_DID = "+40213333333"
# How long a call's start waits for the speech model (the engine's kSpeechModelWait).
MODEL_WAIT_S = 3.0
# What the application logs of a call whose start waited that long, and of a call's session
# that goes on without the model, and of an INVITE it refuses as it stops.
MODEL_WAITED = re.compile(r"modelul de vorbire nu s-a încărcat în \d+ ms")
NO_MODEL = re.compile(r"apel (\w+): detectorul de vorbire Silero nu s-a încărcat \((.*)\); se folosește detectorul pe energie")
INVITE_SEEN = "cerere primită: INVITE"
# The application's own folders besides the first one's, for the logs a failure prints.
OTHER_HOMES = []


def program_copy(binary, folder, hung_library):
    """The program in a folder of its own beside a resources folder of its own, as an installed
    copy is (it uses the files beside it, nothing else): every file of the build's resources but
    the speech detector's library, which is missing. Its path, and the library's path there, where
    `hung_library` is later copied in."""
    os.makedirs(os.path.join(folder, "resources"))
    program = os.path.join(folder, "vortell")
    try:
        os.link(binary, program)  # the same file, without copying its size
    except OSError:
        shutil.copy2(binary, program)
    built = os.path.join(os.path.dirname(binary), "resources")
    library = "libsherpa-onnx-c-api.so"
    for name in os.listdir(built):
        if name != library:
            os.symlink(os.path.join(built, name), os.path.join(folder, "resources", name))
    return program, os.path.join(folder, "resources", library)


def log_lines(home, text):
    """The application's log lines that hold `text` (a string) or match it (a pattern)."""
    out = []
    for path in app_log_paths(home):
        with open(path, errors="replace") as f:
            for line in f:
                if (text.search(line) if hasattr(text, "search") else text in line):
                    out.append(line.rstrip("\n"))
    return out


def no_model_reason(home, call_id):
    """Why the session of `call_id` went on without the speech model, by the log; None when it did not."""
    for line in log_lines(home, NO_MODEL):
        m = NO_MODEL.search(line)
        if m.group(1) == call_id:
            return m.group(2)
    return None


async def logged_reason(home, call_id):
    """`no_model_reason` once the log has it: the session says it as it is made, after the window
    heard of the call, and the engine's lines reach the file from a background writer."""
    async def said():
        return no_model_reason(home, call_id)

    return await wait_for(said, EVENTUALLY_S) if call_id else None


def thread_waits(pid, names):
    """The time [s] the threads of `pid` with one of `names` (and this process's own main thread)
    have waited for a CPU so far, added up: the threads that carry a stop's refusal to the caller,
    one after another (/proc/.../schedstat)."""
    total = 0
    tasks = [f"/proc/{pid}/task/{tid}" for tid in os.listdir(f"/proc/{pid}/task")] if os.path.isdir(f"/proc/{pid}/task") else []
    for task in tasks:
        try:
            with open(f"{task}/comm") as f:
                comm = f.read().strip()
            if comm not in names and not task.endswith(f"/{pid}"):
                continue
            with open(f"{task}/schedstat") as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            continue
    try:
        with open(f"/proc/self/task/{os.getpid()}/schedstat") as f:
            total += int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        pass
    return total / 1e9


async def one_ring(bridge, sip, n):
    """Caller `n` of `sip` rings until its final answer; the call's id (the engine's, by the
    "call:started" event of a call answered), its answer and its time from INVITE to answer."""
    started_before = len(bridge.named("call:started"))
    cid = sip.invite(n)

    async def final():
        return cid in sip.finals

    await wait_for(final, EVENTUALLY_S, step=0.02)
    status = sip.finals.get(cid, (None,))[0]
    took = sip.final_at[cid] - sip.sent_at[cid] if cid in sip.final_at else None
    call_id = None
    if status == 200:
        async def announced():
            return len(bridge.named("call:started")) > started_before

        await wait_for(announced, EVENTUALLY_S)
        started = bridge.named("call:started")[started_before:]
        call_id = ((started[0] if started else {}).get("call") or {}).get("id")
    return cid, status, took, call_id


async def slow_model(binary, work, base, kam_port, report, procs):
    """A second application, a copy of the program beside resources of its own without the speech
    detector's library: a call answered meanwhile hears its caller through the energy detector and
    the log says why; the library copied in then is the one the next call's load takes (a
    stand-in whose load never ends, as a model on a disk that hangs); that caller is answered once
    the start's wait for the model has run out, within its few seconds, and goes on without the
    model; a chat test started meanwhile never waits for it. Then two callers ring, their calls
    still being set up (waiting for the model), and the application is asked to stop: each gets
    its final answer within a second, and the application ends with status 0."""
    hung_library = os.environ.get("VORTELL_REAL_CALL_HUNG_SHERPA")
    if not hung_library:
        print("---- the speech model's scenes: skipped (no VORTELL_REAL_CALL_HUNG_SHERPA)", flush=True)
        return
    print("---- a second application without the speech detector's library, then with one whose load never ends",
          flush=True)
    slow_work = os.path.join(work, "slow")
    home = os.path.join(slow_work, "home")
    os.makedirs(home)
    OTHER_HOMES.append(home)
    program, library = program_copy(binary, os.path.join(slow_work, "program"), hung_library)
    with report.step("the second application starts"):
        app, url = await start_app(program, home, slow_work, base, procs)
    if not report.check(url is not None, "slow model: the second application starts"):
        return
    bridge = Bridge(url)
    bridge.kam_port = kam_port
    await bridge.open()
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the agent's audio goes here, unread
    media.bind(("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    transport, sip = await loop.create_datagram_endpoint(
        lambda: SipBurst(kam_port, media.getsockname()[1], name="slow", ack_at_once=True, user=SLOW_USER),
        local_addr=("127.0.0.1", 0))
    try:
        async def preload_ended():
            return in_app_log(home, PRELOAD_ENDED)

        with report.step("slow model: the line registers"):
            report.check(await wait_for(preload_ended, EVENTUALLY_S) is not None, "slow model: the preload has ended")
            agent = await make_agent(bridge, "Recepție fără model")
            account = await add_line(bridge, kam_port, os.path.join(home, "data", "vortell"), agent, SLOW_USER, SLOW_DID)
        if not report.check(account is not None, "slow model: the second line registers with kamailio"):
            return

        # 1. No library: the call goes on with the energy detector, and the log says why.
        first, status, first_s, call_id = await one_ring(bridge, sip, 0)
        report.check(status == 200, "slow model: without the library a caller is answered", f"answer {status}")
        reason = await logged_reason(home, call_id)
        report.check(reason == "biblioteca libsherpa-onnx-c-api.so lipsește",
                     "slow model: that call hears its caller through the energy detector, for the missing library",
                     f"call {call_id}: {reason!r}")
        if status == 200:
            sip.in_dialog("BYE", first, 2)

        # 2. The library copied in (one whose load never ends): the next call's start tries it,
        # waits for it within its bound, and goes on without the model.
        shutil.copy2(hung_library, library)
        waited_before = len(log_lines(home, MODEL_WAITED))
        second, status, second_s, call_id = await one_ring(bridge, sip, 1)
        shown = "no answer" if second_s is None else f"{second_s:.2f} s"
        print(f"real call: slow model: the first caller answered in {first_s or float('nan'):.2f} s, the second, "
              f"during the load, in {shown}", flush=True)
        bound = (first_s or 0) + MODEL_WAIT_S + 2.0
        report.check(status == 200 and second_s is not None and second_s <= bound,
                     "slow model: a caller during a load that never ends is answered within the bound",
                     f"answer {status} in {shown} (at most {bound:.2f} s: the first caller's time, the model's "
                     f"{MODEL_WAIT_S:.0f} s and 2 s)")
        reason = await logged_reason(home, call_id)
        # (The start's line came before the session's own: both are in the file by now.)
        report.check(len(log_lines(home, MODEL_WAITED)) == waited_before + 1 and reason == "modelul nu s-a încărcat încă",
                     "slow model: its start waited for the load of the library copied in, then went on without the model",
                     f"call {call_id}: {reason!r}")
        if status == 200:
            sip.in_dialog("BYE", second, 2)

        # 3. The chat test never waits for the model: no start of its waited, by the log once the
        # chat's own end is in it (the log keeps the order the lines were logged in).
        waited_before = len(log_lines(home, MODEL_WAITED))
        since = time.monotonic()
        chat = await bridge.ok("test_chat_start", {"request": {"agent_id": agent["id"]}})
        chat_s = time.monotonic() - since
        print(f"real call: slow model: the chat test started in {chat_s:.2f} s during the load", flush=True)
        await bridge.ok("test_stop", {"session_id": chat["session_id"]})

        async def chat_ended():
            return log_lines(home, f"apel {chat['call_id']}: încheiat")

        report.check(await wait_for(chat_ended, EVENTUALLY_S) is not None and
                     len(log_lines(home, MODEL_WAITED)) == waited_before,
                     "slow model: the chat test starts without waiting for the speech model", f"{chat_s:.2f} s")

        # 4. Two callers still being set up when the application is asked to stop.
        seen_before = len(log_lines(home, INVITE_SEEN))
        ringing = [sip.invite(2), sip.invite(3)]

        async def both_seen():
            return len(log_lines(home, INVITE_SEEN)) >= seen_before + 2

        await wait_for(both_seen, EVENTUALLY_S, step=0.02)
        early = [c for c in ringing if c in sip.finals]
        if early:
            # Only a machine so starved that the start's wait ran out first: those callers were
            # answered before the stop, and are hung up by it.
            print(f"real call: slow model: {len(early)} caller(s) answered before the stop came", flush=True)
        await bridge.close()
        waits_before = thread_waits(app.pid, {"vortell-sip"})
        stop_at = time.monotonic()
        app.terminate()

        async def all_final():
            return all(c in sip.finals for c in ringing)

        await wait_for(all_final, EVENTUALLY_S, step=0.01)
        waited = thread_waits(app.pid, {"vortell-sip"}) - waits_before
        for n, cid in enumerate(ringing):
            got = sip.finals.get(cid, (None,))[0]
            after = sip.final_at[cid] - stop_at if cid in sip.final_at else None
            shown = "no answer" if after is None else f"{after:.2f} s"
            print(f"real call: slow model: caller {n + 1} ringing at the stop: {got} {shown} after it", flush=True)
            report.check(after is not None and after <= 1.0 + waited,
                         f"slow model: caller {n + 1}, still being set up at the stop, gets a final answer within a second",
                         f"answer {got}, {shown} after the stop (at most {1.0 + waited:.2f} s: a second and "
                         f"{waited:.2f} s that the threads carrying it waited for a CPU)")
            if cid not in early:
                report.check(got == 480, f"slow model: caller {n + 1} is refused", f"answer {got}")
        status = await wait_exit(app, EVENTUALLY_S)
        report.check(status == 0, "slow model: the second application stops", f"exit status {status}")
    finally:
        transport.close()
        media.close()


async def start_kamailio(work, children=2):
    """kamailio on a free port, once it holds it; tried again on a new port when another test took
    the chosen one before kamailio bound it. The last try is returned whatever became of it. Its
    wait is the event loop's, so the run's limit holds meanwhile."""
    kam_dir = os.path.join(work, "kamailio")
    os.makedirs(kam_dir)
    log_path = os.path.join(kam_dir, "kamailio.log")
    for attempt in range(3):
        port = free_port()
        with open(os.path.join(kam_dir, "kamailio.cfg"), "w") as f:
            f.write(KAMAILIO_CFG.format(port=port, children=children))
        log = open(log_path, "w")
        # 256 MB of shared memory: the soak's callers that never ACK or answer a BYE keep kamailio's
        # transactions for their whole timers, and its default 64 MB ran out after about 700 calls.
        proc = spawn_group(["/usr/sbin/kamailio", "-f", os.path.join(kam_dir, "kamailio.cfg"), "-DD", "-E",
                            "-m", "256", "-w", kam_dir, "-Y", kam_dir], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + EVENTUALLY_S
        while proc.poll() is None and not holds_udp_port(proc.pid, port) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        log.close()
        if proc.poll() is None or "Address already in use" not in open(log_path).read():
            break
        end_group(proc)  # workers it may have started before it gave up
    return proc, port


async def start_app(binary, home, work, base, procs=None):
    """The application in its test mode under `home`; its test transport's address, or None. With
    `procs`, the application joins it as soon as it is started, so that a run cut short meanwhile
    ends it too.

    Its standard output, where every log line goes as well, is the file vortell.stdout for the
    whole run: a pipe that nobody reads fills at 64 KiB, and the application's next line then
    blocks the thread that logs it (a call's, a command's) until the run ends."""
    out_path = os.path.join(work, "vortell.stdout")
    app_out = open(out_path, "w")
    app_log = open(os.path.join(work, "vortell.stderr"), "w")
    env = dict(os.environ)
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    env.update({"VORTELL_TEST_BRIDGE": "1", "VORTELL_TEST_PROVIDER_BASE": f"openai={base}",
                "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_STATE_HOME": os.path.join(home, "state"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config")})
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    app = subprocess.Popen([binary], env=env, stdout=app_out, stderr=app_log)
    if procs is not None:
        procs.append(app)
    app_out.close()
    app_log.close()
    until = time.monotonic() + 60
    with open(out_path, errors="replace") as out:
        seen = ""
        while time.monotonic() < until:
            seen += out.read()
            m = re.search(r"^test-bridge: (\S+)", seen, re.M)
            if m:
                return app, m.group(1)
            if app.poll() is not None:
                break
            seen = seen[seen.rfind("\n") + 1:]  # only a line not yet whole is kept
            await asyncio.sleep(0.05)
    return app, None


# What a failed run prints of each of the application's logs besides its end: every warning and
# error line (the one that explains a failure may lie far before the end, a call ended by the
# engine early in the run), at most this many, each cut at this length.
WARNING_LINES = 400
WARNING_LINE_CHARS = 1000


def print_warnings(name, text):
    lines = [line for line in text.splitlines() if re.search(r"^\S+ \S+ (warning|error|critical) ", line)]
    shown = lines[:WARNING_LINES]
    more = f", the first {WARNING_LINES}" if len(lines) > len(shown) else ""
    print(f"==== {name} (its {len(lines)} warning and error lines{more})", flush=True)
    for line in shown:
        print(line if len(line) <= WARNING_LINE_CHARS else line[:WARNING_LINE_CHARS] + " …", flush=True)


def app_log_paths(home):
    logs = os.path.join(home, "state", "vortell", "logs")
    return [os.path.join(logs, f) for f in sorted(os.listdir(logs))] if os.path.isdir(logs) else []


def first_call_s(home):
    """The first call's time from its INVITE to its agent, by the application's log: seconds, or
    None when no INVITE came, or False when the first INVITE never reached its agent."""
    stamped = []
    for path in app_log_paths(home):
        with open(path, errors="replace") as f:
            for line in f:
                if "cerere primită: INVITE" in line or "→ agentul" in line:
                    try:
                        at = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + float(line[19:23])
                    except ValueError:
                        continue
                    stamped.append((at, "→ agentul" in line))
    stamped.sort()
    invite = next((at for at, agent in stamped if not agent), None)
    if invite is None:
        return None
    agent = next((at for at, is_agent in stamped if is_agent and at >= invite), None)
    return False if agent is None else agent - invite


def print_first_call(home):
    took = first_call_s(home)
    if took is None:
        text = "no INVITE reached the application"
    elif took is False:
        text = "its INVITE never reached its agent"
    else:
        text = f"{took:.2f} s"
    print(f"real call: the first call from its INVITE to its agent: {text}", flush=True)


async def run_calls(binary, home, work, report, procs):
    fakes, base = start_fakes()

    with report.step("kamailio starts"):
        kam, kam_port = await start_kamailio(work)
    procs.append(kam)
    with report.step("the application starts in its test mode"):
        app, url = await start_app(binary, home, work, base, procs)
    if not report.check(url is not None, "the application starts in its test mode"):
        return
    if kam.poll() is not None:
        report.check(False, "kamailio runs", open(os.path.join(work, "kamailio", "kamailio.log")).read()[-2000:])
        return

    bridge = Bridge(url)
    bridge.kam_port = kam_port
    await bridge.open()
    if not HANG_AT_STOP:
        data_dir = os.path.join(home, "data", "vortell")
        with report.step("the SIP account registers with kamailio and gets its number through the commands"):
            agent, account = await set_up(bridge, kam_port, report, data_dir)
        if agent is None:
            return

        if "calls" in SCENES:
            source = os.path.join(work, "caller.wav")
            speech_s = await caller_wav(source, work)
            recordings = os.path.join(data_dir, "recordings")
            for codec, wire_name in (("PCMU", "G.711 mu-law"), ("G722", "G.722")):
                with report.step(f"the call with {wire_name}"):
                    await one_call(bridge, work, codec, wire_name, source, speech_s, fakes, report, recordings)
        if "two_callers" in SCENES:
            with report.step("two callers close together"):
                places_agent = await make_agent(bridge, "Recepție localități", place_lookup=True)
                await two_callers(bridge, home, report, places_agent, account["number_id"], agent)
        if "burst" in SCENES:
            with report.step("the burst of INVITEs"):
                await call_limit_burst(bridge, report)
    await bridge.close()

    stopping = "the application stops cleanly after the calls"
    with report.step(stopping):
        if HANG_AT_STOP:
            # The test of the run's own limit: an application that hangs at its stop.
            os.kill(app.pid, signal.SIGSTOP)
        app.terminate()
        status = await wait_exit(app, EVENTUALLY_S)
    if status is None:
        report.check(False, stopping, f"still running {EVENTUALLY_S:.0f} s after it was asked to stop")
    else:
        report.check(status == 0, stopping, f"exit status {status}")
    if "slow_model" in SCENES and not HANG_AT_STOP:
        with report.step("the speech model's scenes"):
            await slow_model(binary, work, base, kam_port, report, procs)


async def main(binary, home, report, limit_s):
    """The run, bounded by `limit_s`; a stop from outside (SIGTERM, SIGINT) ends it the same way.
    Whatever ends it, the processes it started are ended and a failure prints the logs: a run cut
    short names what was under way in a FAIL line of its own."""
    work = tempfile.mkdtemp(prefix="real-call-", dir=home)
    procs = []
    loop = asyncio.get_running_loop()
    task = asyncio.current_task()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, task.cancel)
    limit = asyncio.timeout(limit_s)
    try:
        async with limit:
            await run_calls(binary, home, work, report, procs)
    except TimeoutError as e:
        if limit.expired():
            report.check(False, report.under_way(),
                         f"still under way at the run's time limit ({limit_s:.0f} s: VORTELL_REAL_CALL_LIMIT less "
                         f"{LIMIT_MARGIN_S:.0f} s for its ending)")
        else:
            traceback.print_exc()
            report.check(False, "the run goes through without an error", f"a wait of its own ran out: {e!r}")
    except asyncio.CancelledError:
        report.check(False, report.under_way(), "still under way when the run was stopped from outside "
                                                "(SIGTERM or SIGINT: real_call.sh's time limit, or a stop)")
    except Exception as e:  # the test's own failure (a command refused, a peer that did not start)
        traceback.print_exc()
        report.check(False, "the run goes through without an error", f"{type(e).__name__}: {e}")
    finally:
        for p in procs:
            if p.pid in _groups:
                end_group(p)  # kamailio's workers too, whether or not its main process still runs
            elif p.poll() is None:
                p.kill()  # a stopped process too
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass  # real_call.sh ends what is left
        _end_all_groups()  # the phones, should a call have been cut short
        print_first_call(home)
        if report.failures:
            app_logs = app_log_paths(home) + [p for other in OTHER_HOMES for p in app_log_paths(other)]
            for path in [os.path.join(work, name) for name in ("vortell.stderr", "kamailio/kamailio.log",
                                                                 "phone-pcmu/baresip.log", "phone-g722/baresip.log",
                                                                 "slow/vortell.stderr")] + app_logs:
                name = os.path.relpath(path, home)
                if os.path.exists(path):
                    text = open(path, errors="replace").read()
                    if path in app_logs:
                        print_warnings(name, text)
                    print(f"==== {name} (last 4000 characters)\n{text[-4000:]}", flush=True)
        for signum in (signal.SIGTERM, signal.SIGINT):
            loop.remove_signal_handler(signum)
        signal.signal(signal.SIGTERM, _on_sigterm)
    return report


# The run's time limit, the whole run's (real_call.sh stops it there if it has not ended); its calls
# get that less the margin its ending takes (ending its processes, printing the logs).
LIMIT_S = float(os.environ.get("VORTELL_REAL_CALL_LIMIT") or 230)
LIMIT_MARGIN_S = float(os.environ.get("VORTELL_REAL_CALL_TEST_MARGIN") or 15)
# The test of the run's limit (limit_test.sh): the run starts the application and asks it to stop
# at once, having stopped it first (SIGSTOP), as an application that hangs at its stop; with
# VORTELL_REAL_CALL_TEST_MARGIN below 0, real_call.sh's limit comes before the run's own.
HANG_AT_STOP = os.environ.get("VORTELL_REAL_CALL_TEST_HANG") == "stop"
# What the run does (a comma list, default all): between the set-up and the stop, the two calls
# ("calls"), the two callers close together ("two_callers"), the burst ("burst"); after the stop,
# the second application's speech-model scenes ("slow_model", only with
# VORTELL_REAL_CALL_HUNG_SHERPA, the stand-in library whose load never ends). busy_machine.sh's
# heaviest case runs only the two callers.
SCENES = set((os.environ.get("VORTELL_REAL_CALL_TEST_SCENES") or "calls,two_callers,burst,slow_model").split(","))


if __name__ == "__main__":
    binary, home = sys.argv[1], sys.argv[2]
    # For real_call.sh, which waits for the driver's account when its own limit stopped the run.
    with open(os.path.join(home, "driver.pid"), "w") as f:
        f.write(str(os.getpid()))
    started = time.monotonic()
    result = asyncio.run(main(binary, home, Report(), max(LIMIT_S - LIMIT_MARGIN_S, 5.0)))
    print(f"real call: {len(result.failures)} failed, "
          f"{time.monotonic() - started:.0f} s", flush=True)
    sys.exit(1 if result.failures else 0)
