#!/usr/bin/python3
"""The knowledge base in the running application, end to end, with no cloud key.

  knowledge_e2e.py <vortell binary>

Starts, on 127.0.0.1, one fake local model server that is both an Ollama server (its version, its
model list with one embedding model, and /api/embed returning vectors counted from the words of
each text) and an OpenAI-compatible chat server whose model calls "cauta_in_documente" when it is
offered and then repeats what the search returned. Then the application in its test mode, driven
through its test transport: a Markdown document written with "doc_create" and indexed by the
application's own worker, the access given to one agent with "agent_set_knowledge", and two chat
tests: the agent with the document gets the right passage from its search, the agent without
documents is never offered the search.
"""
import asyncio
import hashlib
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
import unicodedata

import websockets

TIMEOUT = 60


def fold(text):
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).lower()


def vector(text):
    v = [0.0] * 64
    for word in re.findall(r"[a-z0-9]+", fold(text)):
        if len(word) >= 3:
            v[int(hashlib.sha1(word.encode()).hexdigest(), 16) % 64] += 1.0
    return v


def sse(delta, finish):
    chunk = {"choices": [{"index": 0, "delta": delta, "finish_reason": None}]}
    done = {"choices": [{"index": 0, "delta": {}, "finish_reason": finish}]}
    return f"data: {json.dumps(chunk)}\n\ndata: {json.dumps(done)}\n\ndata: [DONE]\n\n"


class Local(http.server.BaseHTTPRequestHandler):
    chats = []
    tool_results = []
    embedded = 0

    def log_message(self, *args):
        pass

    def reply(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/api/version":
            return self.reply(200, json.dumps({"version": "0.5.7"}))
        if self.path == "/api/tags":
            return self.reply(200, json.dumps({"models": [
                {"name": "llama3.2:latest", "details": {"family": "llama", "families": ["llama"]}},
                {"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert", "families": ["nomic-bert"]}}]}))
        self.reply(404, "{}")

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.path == "/api/embed":
            Local.embedded += len(body["input"])
            return self.reply(200, json.dumps({"model": body["model"], "embeddings": [vector(t) for t in body["input"]]}))
        if not self.path.endswith("/chat/completions"):
            return self.reply(404, "{}")
        Local.chats.append(body)
        tools = [t["function"]["name"] for t in body.get("tools", [])]
        last = body["messages"][-1]
        if "rezumat" in json.dumps(body, ensure_ascii=False) and not tools:
            out = sse({"content": json.dumps({"rezumat": "Întrebare de preț.", "verdict": "reusit", "date": []})}, "stop")
        elif last["role"] == "tool":
            Local.tool_results.append(last["content"])
            out = sse({"content": "Consultația costă 250 de lei."}, "stop")
        elif "cauta_in_documente" in tools:
            call = {"index": 0, "id": "call_1", "type": "function", "function": {
                "name": "cauta_in_documente", "arguments": json.dumps({"intrebare": "Cât costă consultația de cardiologie?"})}}
            out = sse({"tool_calls": [call]}, "tool_calls")
        else:
            out = sse({"content": "Nu am această informație."}, "stop")
        self.reply(200, out, "text/event-stream")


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


async def chat(b, agent_id, line, answer):
    started = await b.call("test_chat_start", {"request": {"agent_id": agent_id, "draft": None, "speak": False,
                                                           "caller_number": None}})
    call_id = started["call_id"]
    await b.call("test_chat_send", {"session_id": started["session_id"], "text": line})
    await b.until(f"the answer {answer!r}", lambda: any(
        p["call_id"] == call_id and p["turn"]["role"] == "agent" and p["turn"]["text"] == answer
        for p in b.named("call:turn")))
    await b.call("call_hangup", {"call_id": call_id})
    await b.until("call:ended", lambda: [p for p in b.named("call:ended") if p["call_id"] == call_id])
    return call_id


async def scenario(url, log):
    page = re.match(r"(http://[^/]+)/", url).group(1)
    token = url.split("token=")[1]
    host = page[len("http://"):]
    async with websockets.connect(f"ws://{host}/bridge?token={token}", origin=page, max_size=None) as ws:
        b = Bridge(ws)
        pump = asyncio.create_task(b.pump())
        port = LOCAL.server_address[1]
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{port}/v1"}})

        folder = await b.call("folder_create", {"name": "Prețuri", "parent_id": None})
        doc = await b.call("doc_create", {"name": "Tarife", "folder_id": folder["id"], "content":
                                          "# Consultații\n\nConsultația de cardiologie costă 250 de lei.\n"})
        await b.until("the document indexed", lambda: [
            p for p in b.named("knowledge:progress") if p["doc_id"] == doc["id"] and p["status"] == "indexed"])
        stats = await b.call("knowledge_stats", {})
        if stats["embedding_model"] != "nomic-embed-text · Ollama" or stats["chunks"] != 1:
            fail(f"stats {stats}", log)

        agents = []
        for name in ("Ana", "Bogdan"):
            agent = await b.call("agent_blank", {"name": name})
            agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
            agent["first_message"] = "Bună ziua!"
            agent["advanced"]["opening"] = "fixed"
            agents.append((await b.call("agent_create", {"input": agent}))["id"])
        ana, bogdan = agents
        given = await b.call("agent_set_knowledge", {"agent_id": ana, "rules": [
            {"kind": "folder", "node_id": folder["id"], "allow": True}]})
        if given["knowledge_doc_ids"] != [doc["id"]]:
            fail(f"access {given}", log)

        await chat(b, ana, "Cât costă o consultație de cardiologie?", "Consultația costă 250 de lei.")
        if len(Local.tool_results) != 1 or "Consultația de cardiologie costă 250 de lei." not in Local.tool_results[0] \
                or "Prețuri / Tarife" not in Local.tool_results[0]:
            fail(f"the search returned {Local.tool_results}", log)
        asked = len(Local.chats)
        await chat(b, bogdan, "Cât costă o consultație?", "Nu am această informație.")
        offered = [t["function"]["name"] for r in Local.chats[asked:] for t in r.get("tools", [])]
        if "cauta_in_documente" in offered:
            fail("the agent without documents was offered the search", log)
        pump.cancel()
    print(f"ok ({Local.embedded} texts embedded by the Ollama fake; the agent's search found the passage)")


def main():
    binary = sys.argv[1]
    global LOCAL
    LOCAL = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Local)
    threading.Thread(target=LOCAL.serve_forever, daemon=True).start()
    root = tempfile.mkdtemp(prefix="vortell-knowledge-e2e-")
    env = dict(os.environ, XDG_DATA_HOME=f"{root}/data", XDG_STATE_HOME=f"{root}/state",
               XDG_CACHE_HOME=f"{root}/cache", XDG_CONFIG_HOME=f"{root}/config", VORTELL_TEST_BRIDGE="1",
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "VORTELL_TEST_PROVIDER_BASE", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    log = f"{root}/state/vortell/logs/vortell.log"
    out = open(f"{root}/stdout", "w+")
    proc = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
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
            os.killpg(proc.pid, 9)
            proc.wait()
        LOCAL.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
