#!/usr/bin/python3
"""The knowledge base in the running application, end to end, with no cloud key.

  knowledge_e2e.py <vortell binary>

Starts, on 127.0.0.1, one fake local model server that is both an Ollama server (its version, its
model list with one embedding model, and /api/embed returning vectors counted from the words of
each text) and an OpenAI-compatible chat server whose model calls "cauta_in_documente" when it is
offered and then repeats what the search returned. It also serves a web page of 60,000 lists nested in list items,
which once ended the whole process while it was indexed. Then the application in its test mode, driven
through its test transport: that page added with "doc_add_url" and read by the application's page reader
(the application itself, started again for the page) while the application goes on, a Markdown document
written with "doc_create" and indexed by the application's own worker, the access given to one agent with "agent_set_knowledge", and two chat
tests: the agent with the document gets the right passage from its search, the agent without
documents is never offered the search.
"""
import hashlib
import json
import os
import re
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Handler, bridge, fail, run_app, serving, sse_reply  # noqa: E402


def fold(text):
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).lower()


def vector(text):
    v = [0.0] * 64
    for word in re.findall(r"[a-z0-9]+", fold(text)):
        if len(word) >= 3:
            v[int(hashlib.sha1(word.encode()).hexdigest(), 16) % 64] += 1.0
    return v


class Local(Handler):
    chats = []
    tool_results = []
    embedded = 0

    def do_GET(self):
        if self.path == "/liste":
            return self.reply(200, "<ul><li>" * 60000 + "Textul de la capătul listelor.", "text/html; charset=utf-8")
        if self.path == "/api/version":
            return self.reply(200, json.dumps({"version": "0.5.7"}))
        if self.path == "/api/tags":
            return self.reply(200, json.dumps({"models": [
                {"name": "llama3.2:latest", "details": {"family": "llama", "families": ["llama"]}},
                {"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert", "families": ["nomic-bert"]}}]}))
        self.reply(404, "{}")

    def do_POST(self):
        body = json.loads(self.body())
        if self.path == "/api/embed":
            Local.embedded += len(body["input"])
            return self.reply(200, json.dumps({"model": body["model"], "embeddings": [vector(t) for t in body["input"]]}))
        if not self.path.endswith("/chat/completions"):
            return self.reply(404, "{}")
        Local.chats.append(body)
        tools = [t["function"]["name"] for t in body.get("tools", [])]
        last = body["messages"][-1]
        if "rezumat" in json.dumps(body, ensure_ascii=False) and not tools:
            out = sse_reply({"content": json.dumps({"rezumat": "Întrebare de preț.", "verdict": "reusit", "date": []})}, "stop")
        elif last["role"] == "tool":
            Local.tool_results.append(last["content"])
            out = sse_reply({"content": "Consultația costă 250 de lei."}, "stop")
        elif "cauta_in_documente" in tools:
            call = {"index": 0, "id": "call_1", "type": "function", "function": {
                "name": "cauta_in_documente", "arguments": json.dumps({"intrebare": "Cât costă consultația de cardiologie?"})}}
            out = sse_reply({"tool_calls": [call]}, "tool_calls")
        else:
            out = sse_reply({"content": "Nu am această informație."}, "stop")
        self.reply(200, out, "text/event-stream")


async def chat(b, agent_id, line, answer):
    started = await b.call("test_chat_start", {"request": {"agent_id": agent_id, "draft": None, "speak": False,
                                                           "caller_number": None}})
    call_id = started["call_id"]
    await b.call("test_chat_send", {"session_id": started["session_id"], "text": line})
    await b.until(f"the answer {answer!r}", lambda: any(
        p["call_id"] == call_id and p["turn"]["role"] == "agent" and p["turn"]["text"] == answer
        for p in b.named("call:turn")))
    await b.call("call_hangup", {"call_id": call_id})
    await b.ended(call_id)
    return call_id


async def scenario(url, log, port):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{port}/v1"}})

        page = await b.call("doc_add_url", {"url": f"http://127.0.0.1:{port}/liste", "folder_id": None})
        await b.until("the nested page indexed", lambda: [
            p for p in b.named("knowledge:progress") if p["doc_id"] == page["id"] and p["status"] in ("indexed", "error")])
        ended = [p for p in b.named("knowledge:progress") if p["doc_id"] == page["id"]][-1]
        if ended["status"] != "indexed":
            fail(f"the nested page: {ended}", log)

        folder = await b.call("folder_create", {"name": "Prețuri", "parent_id": None})
        doc = await b.call("doc_create", {"name": "Tarife", "folder_id": folder["id"], "content":
                                          "# Consultații\n\nConsultația de cardiologie costă 250 de lei.\n"})
        await b.until("the document indexed", lambda: [
            p for p in b.named("knowledge:progress") if p["doc_id"] == doc["id"] and p["status"] == "indexed"])
        stats = await b.call("knowledge_stats", {})
        if stats["embedding_model"] != "nomic-embed-text · Ollama" or stats["chunks"] != 2:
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
    print(f"ok ({Local.embedded} texts embedded by the Ollama fake; the agent's search found the passage)")


def main():
    with serving(Local) as (local,):
        run_app(sys.argv[1], "vortell-knowledge-e2e-", lambda url, log: scenario(url, log, local.server_address[1]),
                unset=("DBUS_SESSION_BUS_ADDRESS",))


if __name__ == "__main__":
    main()
