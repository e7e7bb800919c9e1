#!/usr/bin/python3
"""The chat test of one running application, end to end, with no cloud key.

  chat_e2e.py <vortell binary>

Starts, on 127.0.0.1:
  - a fake OpenAI-compatible model server replaying streamed replies: the caller's first line is
    answered with a sentence and, when the request offers the hang-up tool, a call of
    "inchide_apelul"; the summary request gets a JSON summary;
  - a capture server for the post-call webhook;
  - the application in its test mode, driven through its test transport (one process, so the
    session lives between commands).
Then: an agent on the local model with a post-call webhook, a greeting and instructions written
as templates, "test_chat_start", "test_chat_send", and checks the rendered greeting and system
prompt, the turns, the events, the agent's hang-up (or, while replies have no tools, the owner's),
the finished row with summary and outcome, and the webhook received.
"""
import asyncio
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


def sse(chunks):
    out = ""
    for c in chunks:
        out += "data: " + json.dumps({"choices": [c]}) + "\n\n"
    return out + "data: [DONE]\n\n"


class Model(http.server.BaseHTTPRequestHandler):
    requests = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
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
        data = sse(chunks).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Capture(http.server.BaseHTTPRequestHandler):
    received = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Capture.received.append((self.path, json.loads(body)))
        self.send_response(204)
        self.end_headers()


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def fail(why, log=None):
    print("FAIL:", why)
    if log and os.path.exists(log):
        print("--- log tail")
        with open(log, encoding="utf-8", errors="replace") as f:
            print("".join(f.readlines()[-40:]))
    sys.exit(1)


class Bridge:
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

    async def until(self, what, check, seconds=TIMEOUT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            await asyncio.sleep(0.05)
        raise TimeoutError(what)


async def scenario(url, log):
    page = re.match(r"(http://[^/]+)/", url).group(1)
    token = url.split("token=")[1]
    host = page[len("http://"):]
    async with websockets.connect(f"ws://{host}/bridge?token={token}", origin=page, max_size=None) as ws:
        b = Bridge(ws)
        pump = asyncio.create_task(b.pump())
        model, capture = MODEL.server_address[1], CAPTURE.server_address[1]
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{model}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["webhooks"]["post_call_url"] = f"http://127.0.0.1:{capture}/hook"
        agent["first_message"] = "{{salut}}, aici {{nume_agent}}"
        agent["advanced"]["opening"] = "fixed"
        agent["prompt"] = ("Ești recepționera cabinetului. {{#interval 00:00-00:00}}Cabinetul e deschis non-stop."
                           "{{#altfel}}Cabinetul e închis.{{/interval}}")
        stored = await b.call("agent_create", {"input": agent})

        started = await b.call("test_chat_start", {"request": {
            "agent_id": stored["id"], "draft": None, "speak": False, "caller_number": "0040 (722) 123-456"}})
        call_id = started["call_id"]
        await b.call("test_chat_send", {"session_id": started["session_id"], "text": "Vreau o programare, sunt Ion."})

        turns = lambda: [p["turn"] for p in b.named("call:turn") if p["call_id"] == call_id]
        await b.until("the agent's answer", lambda: any(
            t["role"] == "agent" and "programez" in t["text"] for t in turns()))
        offered_tools = any("inchide_apelul" in [t["function"]["name"] for t in r.get("tools", [])]
                            for r in Model.requests)
        if not offered_tools:
            # Replies without tools cannot end the call themselves: the owner hangs up.
            await b.call("call_hangup", {"call_id": call_id})
        ended = await b.until("call:ended", lambda: [p for p in b.named("call:ended") if p["call_id"] == call_id])
        await b.until("the post-call webhook", lambda: Capture.received)
        detail = None
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            detail = await b.call("call_get", {"id": call_id})
            call = detail.get("call", detail)
            if call.get("webhook_status") and call.get("summary"):
                break
            await asyncio.sleep(0.1)
        call = detail.get("call", detail)
        pump.cancel()

    roles = [t["role"] for t in turns()]
    if "caller" not in roles or "agent" not in roles:
        fail(f"turns {roles}", log)
    # The caller's line may be stored before the opening is (it arrives while the opening plays).
    greeting = next(t for t in turns() if t["role"] == "agent")
    if not re.fullmatch(r"Bună (dimineața|ziua|seara), aici Ana", greeting["text"]):
        fail(f"the greeting was not rendered: {greeting}", log)
    system = Model.requests[0]["messages"][0]  # the answer to the caller's line (the opening is fixed)
    if system["role"] != "system" or "{{" in system["content"] or "Cabinetul e deschis non-stop." not in system["content"] \
            or "Cabinetul e închis." in system["content"]:
        fail(f"the system prompt was not rendered: {system}", log)
    if not b.named("call:started"):
        fail("no call:started", log)
    if call["status"] == "live" or not call.get("ended_at"):
        fail(f"row not finished: {call}", log)
    if call.get("summary") != "Ion a cerut o programare." or call.get("outcome") != "achieved":
        fail(f"summary/outcome: {call}", log)
    if not call["webhook_status"]["ok"]:
        fail(f"webhook status {call['webhook_status']}", log)
    path, payload = Capture.received[0]
    if path != "/hook" or payload["event"] != "call.ended" or payload["call_id"] != call_id or payload["test"] is not True:
        fail(f"webhook payload {payload}", log)
    if payload["from"] != "+40722123456":
        fail(f"caller number {payload['from']}", log)
    if offered_tools:
        if "tool" not in roles:
            fail(f"no tool turn: {roles}", log)
        if ended[0]["end_reason"]["kind"] != "agent_hangup":
            fail(f"ended by {ended[0]['end_reason']}", log)
        print("ok (agent hang-up through the tool)")
    else:
        if ended[0]["end_reason"]["kind"] != "operator_hangup":
            fail(f"ended by {ended[0]['end_reason']}", log)
        print("ok (replies without tools: the owner hung up)")


def main():
    binary = sys.argv[1]
    global MODEL, CAPTURE
    MODEL, CAPTURE = serve(Model), serve(Capture)
    root = tempfile.mkdtemp(prefix="vortell-chat-e2e-")
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
               XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE"):
        env.pop(k, None)
    log = f"{root}/state/vortell/logs/vortell.log"
    out = open(f"{root}/stdout", "w+")
    proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        url = None
        for _ in range(600):
            out.seek(0)
            m = re.search(r"^test-bridge: (\S+)", out.read(), re.M)
            if m:
                url = m.group(1)
                break
            if proc.poll() is not None:
                fail("the application ended", log)
            time.sleep(0.1)
        if not url:
            fail("no test-bridge line", log)
        asyncio.run(scenario(url, log))
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
        MODEL.shutdown()
        CAPTURE.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
