#!/usr/bin/python3
"""Responsiveness while a large document is indexed and purged, against the real binary.

  knowledge_load.py <vortell binary> [--rows N] [--dims D] [--probe-ms MS]

The application runs in its test mode on fresh folders with a fake local model server on
127.0.0.1 (an Ollama server whose embedding model returns D-dimensional vectors, 1,536 by default
like OpenAI's text-embedding-3-small, and an OpenAI-compatible chat model answering at once). A
CSV of N rows (79,000 by default: "id,nume,oras" rows of about 25 bytes, some 19,750 passages,
just under the limit of 20,000 per document) is added with doc_add_files. While it is indexed,
and then while it is purged from the trash, the screens' "agent_list" is asked every MS
milliseconds (50) and a chat test turn is answered once a second; the script reports how long each took (p50, p99, worst), how long indexing and the purge
took, the database file and its write-ahead log afterwards and the application's resident memory.
Figures, not a pass/fail test: what a user sees while a large document goes in and out.
"""
import argparse
import asyncio
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "commands"))
from e2e_support import Handler, bridge, run_app, serving, sse_reply  # noqa: E402


def make_fake(dims):
    vector = "[" + ",".join(f"{(i % 17) / 17.0 + 0.01:.4f}" for i in range(dims)) + "]"

    class Fake(Handler):
        embedded = 0

        def do_GET(self):
            if self.path == "/api/version":
                return self.reply(200, json.dumps({"version": "0.5.7"}))
            if self.path == "/api/tags":
                return self.reply(200, json.dumps({"models": [
                    {"name": "nomic-embed-text:latest", "details": {"family": "nomic-bert", "families": ["nomic-bert"]}}]}))
            self.reply(404, "{}")

        def do_POST(self):
            body = json.loads(self.body())
            if self.path == "/api/embed":
                Fake.embedded += len(body["input"])
                return self.reply(200, '{"model":"nomic-embed-text","embeddings":[' +
                                  ",".join([vector] * len(body["input"])) + "]}")
            if self.path.endswith("/chat/completions"):
                return self.reply(200, sse_reply({"content": "Vă ascult."}, "stop"), "text/event-stream")
            self.reply(404, "{}")

    return Fake


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def summary(name, values):
    if not values:
        return f"{name:<28} (none)"
    return (f"{name:<28} n={len(values):<5} p50 {percentile(values, 50) * 1000:8.1f} ms   "
            f"p99 {percentile(values, 99) * 1000:8.1f} ms   worst {max(values) * 1000:8.1f} ms")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def size_mb(path):
    return os.path.getsize(path) / 2**20 if os.path.exists(path) else 0.0


class Probes:
    """agent_list every `every` seconds and a chat turn every second, until stopped."""

    def __init__(self, b, agent_id, every):
        self.b, self.agent_id, self.every = b, agent_id, every
        self.lists, self.turns = [], []
        self.slow = []  # (seconds since the probes began, what, seconds it took) of waits over 200 ms
        self.began = time.monotonic()
        self.stopped = False

    async def list_loop(self):
        while not self.stopped:
            t = time.monotonic()
            await self.b.call("agent_list", {})
            self.lists.append(time.monotonic() - t)
            if self.lists[-1] > 0.2:
                self.slow.append((t - self.began, "agent_list", self.lists[-1]))
            await asyncio.sleep(self.every)

    async def chat_loop(self):
        started = await self.b.call("test_chat_start", {"request": {"agent_id": self.agent_id, "draft": None,
                                                                    "speak": False, "caller_number": None}})
        call_id, n = started["call_id"], 0
        while not self.stopped:
            seen = len([p for p in self.b.named("call:turn") if p["call_id"] == call_id and p["turn"]["role"] == "agent"])
            t = time.monotonic()
            await self.b.call("test_chat_send", {"session_id": started["session_id"], "text": f"Întrebarea {n}."})
            while len([p for p in self.b.named("call:turn")
                       if p["call_id"] == call_id and p["turn"]["role"] == "agent"]) <= seen:
                await asyncio.sleep(0.005)
                if time.monotonic() - t > 120:
                    raise TimeoutError("chat turn")
            self.turns.append(time.monotonic() - t)
            if self.turns[-1] > 0.2:
                self.slow.append((t - self.began, "chat turn", self.turns[-1]))
            n += 1
            await asyncio.sleep(1.0)
        await self.b.call("call_hangup", {"call_id": call_id})

    async def run_until(self, done):
        tasks = [asyncio.create_task(self.list_loop()), asyncio.create_task(self.chat_loop())]
        try:
            return await done
        finally:
            self.stopped = True
            await asyncio.gather(*tasks)


async def scenario(url, pid, data, args, fake_port, csv_path):
    async with bridge(url) as b:
        await b.call("settings_update", {"patch": {"local_llm_endpoint": f"http://127.0.0.1:{fake_port}/v1"}})
        agent = await b.call("agent_blank", {"name": "Ana"})
        agent["llm"] = {"kind": "local", "provider": "local_openai", "model": "mic"}
        agent["first_message"] = "Bună ziua!"
        agent["advanced"]["opening"] = "fixed"
        agent_id = (await b.call("agent_create", {"input": agent}))["id"]
        # A few agents, so listing them is the screens' usual read.
        for i in range(20):
            await b.call("agent_create", {"input": dict(agent, name=f"Agent {i}")})
        rss_before = rss_mb(pid)

        idle = Probes(b, agent_id, args.probe_ms / 1000.0)
        await idle.run_until(asyncio.sleep(5))

        added = (await b.call("doc_add_files", {"paths": [csv_path], "folder_id": None}))[0]
        doc_id = added["id"]
        t0 = time.monotonic()

        async def indexed():
            while True:
                ends = [p for p in b.named("knowledge:progress") if p["doc_id"] == doc_id and p["status"] in ("indexed", "error", "empty")]
                if ends:
                    return ends[-1]
                await asyncio.sleep(0.05)

        indexing = Probes(b, agent_id, args.probe_ms / 1000.0)
        ended = await indexing.run_until(indexed())
        index_s = time.monotonic() - t0
        rss_indexed = rss_mb(pid)
        # A search loads the index, as the first call with documents would.
        t = time.monotonic()
        await b.call("knowledge_search", {"query": "Ion Cluj", "agent_id": None, "limit": 5})
        search_s = time.monotonic() - t
        rss_loaded = rss_mb(pid)
        db_mb, wal_mb = size_mb(f"{data}/vortell.sqlite"), size_mb(f"{data}/vortell.sqlite-wal")

        await b.call("knowledge_trash", {"nodes": [{"kind": "doc", "id": doc_id}], "mode": "all"})
        purging = Probes(b, agent_id, args.probe_ms / 1000.0)
        t = time.monotonic()

        async def purge():
            await b.call("trash_purge", {"nodes": [{"kind": "doc", "id": doc_id}]})
            return time.monotonic() - t

        purge_s = await purging.run_until(purge())

        # The freed pages go back to the file system in the background, probed the same way.
        async def given_back():
            t = time.monotonic()
            while size_mb(f"{data}/vortell.sqlite") > 10 and time.monotonic() - t < 120:
                await asyncio.sleep(0.2)
            return time.monotonic() - t

        settling = Probes(b, agent_id, args.probe_ms / 1000.0)
        reclaim_s = await settling.run_until(given_back())
        db_after, wal_after = size_mb(f"{data}/vortell.sqlite"), size_mb(f"{data}/vortell.sqlite-wal")

    print(f"document: {args.rows} CSV rows ({os.path.getsize(csv_path) / 2**20:.1f} MB), vectors of {args.dims}")
    print(f"indexing: {ended['status']} in {index_s:.1f} s, {ended['chunks_done']} passages"
          + (f", error: {ended['error']}" if ended.get("error") else ""))
    print(summary("agent_list, idle", idle.lists))
    print(summary("chat turn, idle", idle.turns))
    print(summary("agent_list, indexing", indexing.lists))
    print(summary("chat turn, indexing", indexing.turns))
    for at, what, took in indexing.slow:
        print(f"  slow while indexing: {what} at {at:.1f} s took {took * 1000:.0f} ms")
    print(f"first search after indexing: {search_s * 1000:.0f} ms")
    print(f"purge: {purge_s:.1f} s")
    print(summary("agent_list, purging", purging.lists))
    print(summary("chat turn, purging", purging.turns))
    print(f"space given back within {reclaim_s:.1f} s of the purge")
    print(summary("agent_list, giving back", settling.lists))
    print(summary("chat turn, giving back", settling.turns))
    print(f"database after indexing: {db_mb:.0f} MB + {wal_mb:.0f} MB write-ahead log; "
          f"after the purge: {db_after:.0f} MB + {wal_after:.0f} MB")
    print(f"resident memory: {rss_before:.0f} MB before, {rss_indexed:.0f} MB indexed, "
          f"{rss_loaded:.0f} MB with the search index loaded")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rows", type=int, default=79_000)
    ap.add_argument("--dims", type=int, default=1536)
    ap.add_argument("--probe-ms", type=int, default=50)
    ap.add_argument("--narrow", action="store_true",
                    help='rows of two short columns ("id,cod", about 11 bytes a row)')
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="vortell-knowledge-load-")
    try:
        csv_path = f"{root}/clienti.csv"
        cities = ["Cluj", "Iași", "Brașov", "Timișoara", "Constanța", "Oradea", "Sibiu"]
        with open(csv_path, "w", encoding="utf-8") as f:
            if args.narrow:
                f.write("id,cod\n")
                f.writelines(f"{i},{i % 97}\n" for i in range(args.rows))
            else:
                f.write("id,nume,oras\n")
                f.writelines(f"{i},Client {i % 9973},{cities[i % len(cities)]}\n" for i in range(args.rows))
        with serving(make_fake(args.dims)) as (fake,):
            def run(url, log, pid):
                return scenario(url, pid, f"{root}/data/vortell", args, fake.server_address[1], csv_path)
            run_app(args.binary, "vortell-knowledge-load-", run, unset=("DBUS_SESSION_BUS_ADDRESS",),
                    root=root, with_pid=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
